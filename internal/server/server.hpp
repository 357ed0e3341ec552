// The tunnel server side, small enough to run in tests and on a laptop: agents connect to
// "/_control" with a WebSocket upgrade, and every visitor connection on the public address
// becomes one multiplexed stream to the agent of its subdomain. Both listeners speak plain TCP
// or, given a certificate and key, TLS.
//
// Threads: the server runs on several event loops, one thread each (Loops). Every connection
// lives on one loop: an agent's session and everything of it, or a visitor's socket, its TLS
// and its request head. A joined visitor reaches its agent's stream on the session's loop
// (SessionSide), so one agent's visitors spread over the threads while its session stays on
// one. What the connections share (the agents by subdomain, claims, pairing, counters) is
// behind a lock that no one holds across a suspension.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/multiplex/session.hpp"
#include "internal/server/claims.hpp"
#include "internal/server/forwarded.hpp"
#include "internal/server/idle.hpp"
#include "internal/server/limits.hpp"
#include "internal/server/loops.hpp"
#include "internal/server/pairing.hpp"
#include "internal/server/stats.hpp"

namespace tunnel::server {

class VisitorRecord;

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

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The threads that run loops serve the connections; loops outlive the server.
  Server(Loops& loops, Options opts);
  ~Server();

  // Loads the TLS files (when given) and binds both listeners; the ports are known afterwards.
  base::Error Listen();
  // Starts accepting agents and visitors.
  void Run();
  // Stops listening and drops every agent connection. Safe from any thread.
  void Stop();
  // Stops accepting, sends every agent a Go Away, lets visitor connections finish for up to
  // opts.drain, cuts those still open, then stops. Runs on executor().
  boost::asio::awaitable<void> Drain();
  // The loop of the server's own tasks (accepting, draining).
  boost::asio::any_io_executor executor() const { return hub_; }

  std::uint16_t control_port() const { return control_port_; }
  std::uint16_t public_port() const { return public_port_; }
  bool tls() const { return tls_ != nullptr; }
  bool public_tls() const { return tls_ != nullptr && opts_.public_tls; }
  // Agents connected right now; safe from any thread.
  int AgentCount() const { return agent_count_.load(); }
  // Ends every agent's control connection: gracefully with a close frame (normal closure), or
  // by dropping the TCP connection. Safe from any thread.
  void DisconnectAgents(bool graceful);
  // Visitor connections open right now (accepted and not yet ended). Safe from any thread.
  std::size_t VisitorCount() const { return visitors_.Count(""); }
  // Connections on the agents' port that have not upgraded yet. Safe from any thread.
  std::size_t PendingControlCount() const { return control_pending_.Count(); }

 private:
  struct Agent;
  boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, bool control);
  boost::asio::awaitable<void> WaitForDescriptors();
  Admission Admit(boost::asio::ip::tcp::socket& socket, bool control);
  template <class Stream>
  boost::asio::awaitable<bool> RefuseIfNeeded(Stream& stream, Admission& admission);
  // A place among the agent's visitor connections, or an empty slot after answering 503.
  template <class Stream>
  boost::asio::awaitable<AgentPlaces> AdmitToAgent(Stream& stream, const Agent& agent,
                                                   const std::string& source);
  boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket socket, bool control,
                                        Admission admission);
  template <class Stream>
  boost::asio::awaitable<void> ServeControl(Stream stream, Admission admission);
  // The loop for a connection just accepted.
  boost::asio::any_io_executor LoopFor(bool control);
  // A routed visitor's stream to its agent, joined to the visitor's connection.
  template <class Stream>
  boost::asio::awaitable<void> JoinAgent(Stream& stream, const Agent& agent, std::string head,
                                         VisitorRecord& record);
  // JoinAgent for a plain visitor's socket moved to the loop this runs on.
  boost::asio::awaitable<void> JoinMoved(boost::asio::ip::tcp::socket::native_handle_type fd,
                                         boost::asio::ip::tcp protocol, const Agent& agent,
                                         std::string head, VisitorRecord& record);
  template <class Stream>
  boost::asio::awaitable<void> ServeVisitor(Stream stream, Admission admission,
                                            std::unique_ptr<VisitorRecord> record = nullptr);
  Pairing::Response MetricsResponse(const Pairing::Request& req,
                                    const boost::asio::ip::address& peer);
  std::shared_ptr<Agent> FindAgent(const std::string& subdomain) const;
  std::shared_ptr<Agent> LatestAgent() const;
  std::vector<std::shared_ptr<Agent>> Agents() const;
  // The digest of an accepted token, "" for any other.
  std::string TokenDigest(std::string_view token) const;

  Loops& loops_;                      // connections are dealt to them
  boost::asio::any_io_executor hub_;  // the first loop: accepting, draining
  Options opts_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor control_acceptor_;
  boost::asio::ip::tcp::acceptor public_acceptor_;
  std::uint16_t control_port_ = 0, public_port_ = 0;
  // Guards what connections on different loops share: token_digests_, agents_, claims_,
  // latest_, pairing_, metrics_log_ and watches_. Never held across a co_await.
  mutable std::mutex mu_;
  // SHA-256 digests of the accepted tokens: lookups compare digests, never the secrets.
  std::set<std::string> token_digests_;
  std::map<std::string, std::shared_ptr<Agent>> agents_;  // by subdomain
  SubdomainClaims claims_;
  std::shared_ptr<Agent> latest_;
  Pairing pairing_;
  Stats stats_;
  // Refused scrapes are logged, but a scraper that keeps trying must not flood the log.
  base::LogLimiter metrics_log_{"Refused /metrics: ", 3, 1};
  // Limits (limits.hpp). Keys: "" for totals, source addresses, agents' subdomains.
  DescriptorGauge sockets_;  // every accepted socket, for the descriptor reserve
  KeyedCounter visitors_, visitors_per_agent_, visitors_per_address_per_agent_,
      control_per_address_;
  OpeningTable heads_, control_pending_;
  LimitLog limit_log_;
  // The access lines of refused visitors and of those that never sent a request: a flood of
  // them is summed up, not written out.
  LimitLog access_refusals_{"Access lines of refused visitors: ", 20, 5};
  // The open-files limit, and the descriptors the process held at start besides the sockets it
  // accepts (listeners, the loops' own).
  long fd_limit_ = -1, fd_baseline_ = 0;
  // The reserve for agents, and whether descriptors are within it (any thread).
  long FdReserve() const;
  bool NearDescriptorLimit() const;
  // The visitors' port waits on it while paused near the limit; hub_ only.
  boost::asio::steady_timer fd_wake_;
  // The joined visitor connections, to cut those a drain leaves.
  std::set<std::shared_ptr<IdleWatch>> watches_;
  bool draining_ = false;  // hub_ only
  std::atomic<int> agent_count_{0};
};

// A Server on threads of its own (two loops by default, so that tests meet the server as it
// runs in production), for tests that run the agent as a separate process.
class ThreadedServer {
 public:
  explicit ThreadedServer(Options opts, int threads = 2);
  ~ThreadedServer();
  Server& server() { return *server_; }
  std::uint16_t control_port() const { return server_->control_port(); }
  std::uint16_t public_port() const { return server_->public_port(); }
  // Runs fn on the server's own loop and waits for it.
  void RunOnServer(std::function<void(Server&)> fn);

 private:
  Loops loops_;
  std::shared_ptr<Server> server_;
};

}  // namespace tunnel::server
