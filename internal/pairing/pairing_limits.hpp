// Per-address bounds on pairing: how often one address may ask for codes, so that a single
// address cannot take what the others need.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

#include "internal/base/address.hpp"

namespace tunnel::pairing {

using base::SourceOf;  // the unit a peer is counted in
// The network a peer is counted in as well: an IPv4 address by its /24, an IPv6 one by its /64.
boost::asio::ip::address NetworkOf(const boost::asio::ip::address& peer);

// At most `limit` events per `window` from each source, over a sliding window; a limit of 0
// lets everything through. Memory: one entry per source with events in the last window.
class SourceRate {
 public:
  using Clock = std::chrono::steady_clock;
  SourceRate(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Zero when the event may happen now (it is then counted); otherwise how long until it may.
  Clock::duration Take(const boost::asio::ip::address& source, Clock::time_point now);
  std::size_t Sources() const { return recent_.size(); }

 private:
  void Sweep(Clock::time_point now);

  std::size_t limit_;
  Clock::duration window_;
  std::map<boost::asio::ip::address, std::deque<Clock::time_point>> recent_;
  Clock::time_point next_sweep_{};
};

}  // namespace tunnel::pairing
