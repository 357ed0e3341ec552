// What the operator sets: every setting of the server, with its default. The server's parts
// read it (never change it) for as long as the server lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/multiplex/protocol.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/server/admission/settings.hpp"
#include "internal/server/http/forwarded.hpp"

namespace tunnel::server {

using pairing::Pairing;
using pairing::PairingSettings;

// One node of several sharing an etcd (see internal/server/cluster): off without endpoints.
struct ClusterSettings {
  std::vector<std::string> etcd;  // the store's endpoints, "http://host:port" each
  std::string node;               // this node's name, unique in the cluster
  std::string peer_listen;        // where the peer port listens: visitors other nodes pass on
  // host:port the other nodes reach the peer port at (an IP literal); "": the peer_listen
  // address, unless that is a wildcard.
  std::string peer_address;
  // The node's lease: a node cut off from the store stops serving within this, and another
  // node may take its subdomains once it has run out.
  std::chrono::seconds lease{10};
  std::string prefix = "/tunnel/";

  bool On() const { return !etcd.empty(); }
};

// The limits and budgets are admission's own settings (AdmissionLimits): Options carries them
// under their own names.
struct Options : AdmissionLimits {
  std::string control_addr = "127.0.0.1:0";  // agents: "/_control" and the pairing API
  std::string public_addr = "127.0.0.1:0";   // visitors
  std::string base_domain = "localhost";
  // The file tokens and bound_tokens came from: read again on Server::Reload.
  std::string tokens_file;
  std::set<std::string> tokens;  // accepted X-Tunnel-Auth values, for any free subdomain
  // Accepted too, each only for its own subdomains (lower case), which nobody else may claim.
  std::map<std::string, std::set<std::string>> bound_tokens;
  // Where the tokens pairing handed out (digests) and the reservations are kept across
  // restarts; "": in memory only.
  std::string state_dir;
  // A token pairing handed out that is not used for this long is accepted no more (0: never).
  std::chrono::system_clock::duration token_expiry = std::chrono::hours(24 * 90);
  // A subdomain whose agent left stays reserved this long for that agent's token.
  std::chrono::steady_clock::duration reserve = std::chrono::seconds(60);
  // false: every visitor connection goes to the most recent agent, bytes untouched (raw TCP
  // services in tests); true: routed by the Host header of the first request.
  bool route_by_host = true;
  // Agents may send faster than one 256 KiB window per round trip: over a long link the server
  // grants fast readers larger windows (bounded per stream and per agent). An agent takes 4096
  // streams at once and resets any beyond: a visitor past that is refused here with a 503
  // rather than handed a stream that would be reset on arrival.
  multiplex::Options mux{.max_outgoing_streams = 4096, .grow_stream_windows = true};
  // PEM files. Both given: TLS on both listeners (wss:// for agents, https:// for visitors).
  std::string tls_cert_file;
  std::string tls_key_file;
  // false: with a certificate, only the agents' port speaks TLS and visitors plain HTTP (TLS
  // for visitors ends at a reverse proxy, or the site is plain on purpose).
  bool public_tls = true;
  PairingSettings pairing;
  // The verification page has no login of its own: whoever approves a code gets a token. By
  // default only this machine may approve; a server reached from elsewhere must opt in.
  bool approve_remote = false;
  // Reverse proxies whose forwarding headers (X-Forwarded-For, X-Forwarded-Proto) are believed:
  // behind them the client's address and scheme come from those headers.
  TrustedProxies trusted_proxies;
  // GET /metrics answers only loopback peers unless this is set.
  bool metrics_remote = false;
  // One line per visitor connection when it ends, and one per HTTP request (see access_log.hpp).
  bool access_log = true;
  // The request inspector: the last requests of each subdomain kept in memory and shown to the
  // holder of its token at /_inspect on the agents' port.
  bool inspect = false;
  std::size_t inspect_requests = 200;         // per subdomain
  std::size_t inspect_memory = 256ull << 20;  // in total, bytes
  // A sign-in to the inspector lasts this long.
  std::chrono::seconds inspect_session{12 * 3600};

  // A visitor that takes no byte for this long while bytes wait for it is reset (0: never): it
  // holds no more than its stream's window meanwhile, but not for ever.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // A visitor connection that moves no byte either way for this long is cut (0: never).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(15);
  ClusterSettings cluster;

  // How long a drain lets visitor connections finish.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(10);
};

}  // namespace tunnel::server
