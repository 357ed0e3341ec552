// What anonymous peers may hold: the settings of admission, every limit and budget, each with
// its default. The server's Options carries them under these names.
#pragma once

#include <chrono>
#include <cstddef>

namespace tunnel::server {

// A limit the server works out for itself at start (see each).
inline constexpr std::size_t kAuto = static_cast<std::size_t>(-1);

struct AdmissionLimits {
  // For a TLS handshake, a visitor's request head and each request on the agents' port.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  // What anonymous peers may hold (0: no limit). Visitor connections open in total and per
  // agent (beyond: 503) and per source address and agent (beyond: 429); connections to the
  // agents' port per source address (beyond: 429). A source is an IPv4 address or an IPv6 /64.
  std::size_t max_visitors = 16384;
  std::size_t max_visitors_per_agent = 1024;
  std::size_t max_visitors_per_address_per_agent = 64;
  // Visitors whose TLS handshake or request head is still arriving, per source address
  // (beyond: 429) and in total; when the total is full, the oldest of the source holding the
  // most is cut to make room. kAuto: a quarter of the open-files limit, within [1024, 8192]
  // (each may hold up to kMaxHead bytes).
  std::size_t max_heads = kAuto;
  std::size_t max_heads_per_address = 64;
  std::size_t max_control_per_address = 32;
  // Connections on the agents' port that have not upgraded to an agent's session, in total;
  // when full, or when the descriptors left are within fd_reserve, the oldest of the source
  // holding the most is cut for a newcomer. Such a connection may make max_control_requests
  // requests and lives at most head_timeout from its accept, however often it asks.
  std::size_t max_control_pending = 256;
  std::size_t max_control_requests = 8;
  // Descriptors kept for the agents' port: visitors are not accepted while fewer than this
  // many are left below the open-files limit (at most a quarter of the limit).
  std::size_t fd_reserve = 64;
};

}  // namespace tunnel::server
