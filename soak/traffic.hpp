// Visitors of the soak run: threads that keep requesting through the tunnel's public port and
// check every byte they get back. A watchdog cuts an operation that hangs (a blackholed link
// holds a visitor's connection until the server notices), so each worker always moves on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tunnel::soak {

struct TrafficCounts {
  std::uint64_t ok = 0;       // complete and byte-exact
  std::uint64_t failed = 0;   // cut short or refused (expected while a fault is on)
  std::uint64_t corrupt = 0;  // complete but different bytes: data lost or damaged
  std::uint64_t bytes = 0;    // body bytes checked
};

class Traffic {
 public:
  enum class Kind { kKeepAlive, kNewConnection, kWebSocket, kBulk, kSlowReader };

  // Visitors address host "<subdomain>.localhost" at 127.0.0.1:public_port (read each time, so
  // a restarted server on another port is followed).
  Traffic(std::string subdomain, const std::atomic<std::uint16_t>& public_port);
  ~Traffic();

  void Start(Kind kind, int workers);
  void Stop();
  TrafficCounts Counts() const;

  // One plain GET of the 1 KiB page through the tunnel within the time limit: true if it came
  // back complete and exact.
  bool Probe(int timeout_ms) const;

  struct Shared;  // with the workers, which outlive no Traffic but run on their own threads

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::thread watchdog_;
};

}  // namespace tunnel::soak
