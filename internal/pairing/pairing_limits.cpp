#include "internal/pairing/pairing_limits.hpp"

namespace tunnel::pairing {
namespace ip = boost::asio::ip;

ip::address NetworkOf(const ip::address& peer) {
  const ip::address source = SourceOf(peer);
  if (!source.is_v4()) return source;
  ip::address_v4::bytes_type bytes = source.to_v4().to_bytes();
  bytes[3] = 0;
  return ip::address_v4(bytes);
}

void SourceRate::Sweep(Clock::time_point now) {
  // Sources that went quiet are forgotten once a window, so the table holds only the sources of
  // the last window or two.
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (it->second.back() + window_ <= now) {
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

SourceRate::Clock::duration SourceRate::Take(const ip::address& source, Clock::time_point now) {
  if (limit_ == 0) return Clock::duration::zero();
  Sweep(now);
  auto& times = recent_[source];
  while (!times.empty() && times.front() + window_ <= now) times.pop_front();
  if (times.size() >= limit_) return times.front() + window_ - now;
  times.push_back(now);
  return Clock::duration::zero();
}

}  // namespace tunnel::pairing
