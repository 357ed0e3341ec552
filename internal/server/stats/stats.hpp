// What the server counts, for /metrics and the logs. Connections on every thread of the server
// count into it at once: the counters are atomic, the maps behind a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/server/stats/histogram.hpp"

namespace tunnel::server {

class Stats {
 public:
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;

  std::atomic<std::uint64_t> agent_sessions_total{0};
  std::atomic<std::uint64_t> visitor_connections_open{0};
  std::atomic<std::uint64_t> bytes_to_agent{0};
  std::atomic<std::uint64_t> bytes_to_visitor{0};
  // How long visitor connections lasted, accept to end: from a refusal in a few milliseconds to
  // a WebSocket or download held for an hour.
  DurationHistogram visitor_durations{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,    2.5,
                                      5,     10,   30,    60,   120, 300,  600, 1800, 3600};

  // How visitor connections ended ("clean", "reset_by_visitor", ...), and why some were refused
  // ("no_agent", "head_timeout", ...): label values of the metrics, so short snake_case words.
  void Refused(std::string_view reason) { Bump(refusals_, reason); }
  // A visitor connection ended as outcome after it lasted this long.
  void VisitorEnded(std::string_view outcome, std::chrono::steady_clock::duration lasted) {
    Bump(visitor_outcomes_, outcome);
    visitor_durations.Observe(lasted);
  }
  Counts Refusals() const { return Copy(refusals_); }
  Counts VisitorOutcomes() const { return Copy(visitor_outcomes_); }

 private:
  void Bump(Counts& m, std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::string(key), 0).first;
    ++it->second;
  }
  Counts Copy(const Counts& m) const {
    std::lock_guard lock(mu_);
    return m;
  }

  mutable std::mutex mu_;
  Counts visitor_outcomes_;
  Counts refusals_;
};

}  // namespace tunnel::server
