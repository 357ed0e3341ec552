// What the operator sets: every setting of the server, with its default. The server's parts
// read it (never change it) for as long as the server lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "internal/multiplex/protocol.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/server/http/forwarded.hpp"

namespace tunnel::server {

using pairing::Pairing;
using pairing::PairingSettings;

// A limit the server works out for itself at start (see each).
inline constexpr std::size_t kAuto = static_cast<std::size_t>(-1);

struct Options {
  std::string control_addr = "127.0.0.1:0";  // agents: "/_control" and the pairing API
  std::string public_addr = "127.0.0.1:0";   // visitors
  std::string base_domain = "localhost";
  std::set<std::string> tokens;  // accepted X-Tunnel-Auth values, for any free subdomain
  // Accepted too, each only for its own subdomains (lower case), which nobody else may claim.
  std::map<std::string, std::set<std::string>> bound_tokens;
  // A subdomain whose agent left stays reserved this long for that agent's token.
  std::chrono::steady_clock::duration reserve = std::chrono::seconds(60);
  // false: every visitor connection goes to the most recent agent, bytes untouched (raw TCP
  // services in tests); true: routed by the Host header of the first request.
  bool route_by_host = true;
  // Agents may send faster than one 256 KiB window per round trip: over a long link the server
  // grants fast readers larger windows (bounded per stream and per agent).
  multiplex::Options mux{.grow_stream_windows = true};
  // PEM files. Both given: TLS on both listeners (wss:// for agents, https:// for visitors).
  std::string tls_cert_file;
  std::string tls_key_file;
  // false: with a certificate, only the agents' port speaks TLS and visitors plain HTTP (TLS
  // for visitors ends at a reverse proxy, or the site is plain on purpose).
  bool public_tls = true;
  // For a TLS handshake, a visitor's request head and each request on the agents' port.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  PairingSettings pairing;
  // The verification page has no login of its own: whoever approves a code gets a token. By
  // default only this machine may approve; a server reached from elsewhere must opt in.
  bool approve_remote = false;
  // Reverse proxies whose forwarding headers (X-Forwarded-For, X-Forwarded-Proto) are believed:
  // behind them the client's address and scheme come from those headers.
  TrustedProxies trusted_proxies;
  // GET /metrics answers only loopback peers unless this is set.
  bool metrics_remote = false;
  // One line per visitor connection when it ends (see access_log.hpp).
  bool access_log = true;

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
  // A visitor that takes no byte for this long while bytes wait for it is reset (0: never): it
  // holds no more than its stream's window meanwhile, but not for ever.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // A visitor connection that moves no byte either way for this long is cut (0: never).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(15);
  // Descriptors kept for the agents' port: visitors are not accepted while fewer than this
  // many are left below the open-files limit (at most a quarter of the limit).
  std::size_t fd_reserve = 64;
  // How long a drain lets visitor connections finish.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(10);
};

}  // namespace tunnel::server
