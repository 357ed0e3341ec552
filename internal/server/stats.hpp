// What the server counts, for /metrics and the logs. Only the server's own thread touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tunnel::server {

struct Stats {
  std::uint64_t agent_sessions_total = 0;
  std::uint64_t visitor_connections_open = 0;
  // How visitor connections ended ("clean", "reset_by_visitor", ...), and why some were refused
  // ("no_agent", "head_timeout", ...): label values of the metrics, so short snake_case words.
  std::map<std::string, std::uint64_t, std::less<>> visitor_outcomes;
  std::map<std::string, std::uint64_t, std::less<>> refusals;
  std::uint64_t bytes_to_agent = 0;
  std::uint64_t bytes_to_visitor = 0;

  void Refused(std::string_view reason) { Bump(refusals, reason); }
  void VisitorEnded(std::string_view outcome) { Bump(visitor_outcomes, outcome); }

 private:
  static void Bump(std::map<std::string, std::uint64_t, std::less<>>& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::string(key), 0).first;
    ++it->second;
  }
};

}  // namespace tunnel::server
