/*
 * Groups peer addresses into sources and networks, and limits how often a source may act within a
 * sliding window. Both groupings first turn an IPv4-mapped address into plain IPv4, so one peer is
 * not counted twice.
 */
#include "internal/server/pairing_limits.hpp"

namespace tunnel::server {
namespace ip = boost::asio::ip;

ip::address SourceOf(const ip::address& peer) {
  if (!peer.is_v6()) return peer;
  ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Keeps the /64, so 2001:db8::1 and 2001:db8::2 are one source.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

ip::address NetworkOf(const ip::address& peer) {
  const ip::address source = SourceOf(peer);
  if (!source.is_v4()) return source;
  ip::address_v4::bytes_type bytes = source.to_v4().to_bytes();
  // Keeps the /24; an IPv6 source stays at its /64.
  bytes[3] = 0;
  return ip::address_v4(bytes);
}

void SourceRate::Sweep(Clock::time_point now) {
  // Sources that went quiet are forgotten once a window, so the table holds only the sources of
  // the last window or two.
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  for (auto it = recent_.begin(); it != recent_.end();) {
    // back() is the newest time, and it exists because Take leaves at least one time in each
    // entry.
    if (it->second.back() + window_ <= now) {
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns zero and records the use, or returns the wait until the oldest use leaves the window;
// refused tries are not recorded. With a limit of 3 in 2 s and uses at 0, 0.5 and 1 s, a try at
// 1.5 s gets 0.5 s.
SourceRate::Clock::duration SourceRate::Take(const ip::address& source, Clock::time_point now) {
  if (limit_ == 0) return Clock::duration::zero();
  Sweep(now);
  auto& times = recent_[source];
  while (!times.empty() && times.front() + window_ <= now) times.pop_front();
  if (times.size() >= limit_) return times.front() + window_ - now;
  times.push_back(now);
  return Clock::duration::zero();
}

}  // namespace tunnel::server
