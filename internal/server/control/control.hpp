// The agents' port after admission: plain HTTP requests (the pairing API, the verification
// page, /metrics), each routed by its path, and the WebSocket upgrade to "/_control" that turns
// the connection into an agent's session for as long as the agent stays.
//
// Before its upgrade a connection is anonymous: it may make max_control_requests requests
// within one deadline from its accept (head_timeout), which no request extends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string_view>

#include "internal/base/async/deadline.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/server/admission/admission.hpp"
#include "internal/server/cluster/cluster.hpp"
#include "internal/server/config/options.hpp"
#include "internal/server/http/tls.hpp"
#include "internal/server/inspect/inspector.hpp"
#include "internal/server/registry/registry.hpp"
#include "internal/server/stats/stats.hpp"

namespace tunnel::server {

using ControlRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ControlResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Where a request on the agents' port goes, by its path (the query left out).
enum class ControlRoute {
  kUpgrade,
  kMetrics,
  kPairing,
  kHealth,
  kReady,
  kAdmin,
  kInspect,
  kNotFound
};
// "/_control" upgrades, and so does any path that ends in it: an agent whose server address
// carries a path (a reverse proxy serving the tunnel under a prefix) asks for
// "<prefix>/_control", and the proxy passes the path on unchanged.
ControlRoute RouteOf(std::string_view path);

// Where visitors reach the tunnels: the scheme and port of the visitors' listener.
struct PublicAddress {
  std::string scheme;
  std::uint16_t port = 0;
};

class ControlPort : public std::enable_shared_from_this<ControlPort> {
 public:
  // tls: whether the port speaks TLS (the pairing page's scheme). visitors: where the tunnels
  // are reached, for the address logged when an agent connects. cluster: the store claims go
  // through as well, when the server is one node of several (nullptr otherwise).
  ControlPort(std::shared_ptr<const Options> opts, std::shared_ptr<Stats> stats,
              std::shared_ptr<Registry> registry, std::shared_ptr<Admission> admission,
              std::shared_ptr<pairing::Pairing> pairing, bool tls, PublicAddress visitors,
              std::shared_ptr<Cluster> cluster = nullptr);

  // The request inspector's page and API, served from now on. Set before the first connection.
  void UseInspector(std::shared_ptr<Inspector> inspector) { inspector_ = std::move(inspector); }

  // Serves one connection to its end, on the loop it runs on.
  template <class Stream>
  boost::asio::awaitable<void> Serve(Stream stream, Ticket ticket);

  // Ends every agent's connection: gracefully with a close frame (normal closure), or by
  // dropping the TCP connection. Any thread.
  void DisconnectAgents(bool graceful);
  // Tells every agent that no new streams will come (Go Away); the streams they carry go on.
  void GoAway();
  // Ends these agents' connections with a close frame, logging why. Any thread.
  void Disconnect(std::vector<std::shared_ptr<Agent>> agents, std::string_view why);

 private:
  enum class Read { kRequest, kDone };
  // Everything before an agent's session: the agent, serving, or null when the connection
  // ended before (a refusal, plain requests only).
  template <class Stream>
  boost::asio::awaitable<std::shared_ptr<Agent>> Admit(Stream stream, Ticket& ticket);
  // Logs an agent's end and lets its subdomain go.
  void AgentLeft(const std::shared_ptr<Agent>& agent);
  // Reads and answers requests until one asks for the upgrade (true, the request in req, and
  // early_data set when bytes came behind it) or the connection is done with (false).
  template <class Stream>
  boost::asio::awaitable<bool> ServeRequests(Stream& stream, Ticket& ticket, ControlRequest& req,
                                             bool& early_data);
  // Reads the next request into req, or answers what is wrong with it (kDone: the connection
  // ends).
  template <class Stream>
  boost::asio::awaitable<Read> ReadRequest(Stream& stream, boost::beast::flat_buffer& buffer,
                                           const base::Deadline& deadline, Ticket& ticket,
                                           ControlRequest& req);
  // The answer to a request that is neither the upgrade nor one of pairing's.
  ControlResponse Answer(const ControlRequest& req, ControlRoute route,
                         boost::asio::ip::tcp::socket& socket);
  ControlResponse MetricsPage(const ControlRequest& req, const boost::asio::ip::address& peer);
  boost::asio::awaitable<ControlResponse> PairingPage(const ControlRequest& req,
                                                      boost::asio::ip::tcp::socket& socket);
  ControlResponse HealthPage(const ControlRequest& req, ControlRoute route) const;
  // The tokens pairing handed out: listed (GET) and revoked (DELETE .../ID), from this machine
  // only.
  ControlResponse AdminPage(const ControlRequest& req, const boost::asio::ip::address& peer);
  // The inspector's live updates for one page, until the page or its session goes.
  template <class Stream>
  boost::asio::awaitable<void> ServeEvents(Stream& stream, const ControlRequest& req);
  // The scheme the browser used: the listener's, or the one a trusted proxy names.
  std::string SchemeOf(const ControlRequest& req, boost::asio::ip::tcp::socket& socket) const;
  // The client of a request: the peer, or the client a trusted proxy named.
  boost::asio::ip::address ClientOf(const ControlRequest& req,
                                    boost::asio::ip::tcp::socket& socket) const;
  // The address visitors reach subdomain at; "" when visitors are not routed by name.
  std::string TunnelAddress(const std::string& subdomain, const ControlRequest& req,
                            const boost::asio::ip::address& peer) const;
  // The upgrade: the agent's token and subdomain checked and claimed, the WebSocket accepted and
  // the session started; the agent, serving, or null when refused. early_data: bytes came
  // behind the request before it was answered.
  template <class Stream>
  boost::asio::awaitable<std::shared_ptr<Agent>> Upgrade(Stream stream, bool early_data,
                                                         ControlRequest req);

  std::shared_ptr<const Options> opts_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<pairing::Pairing> pairing_;
  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<Inspector> inspector_;
  const bool tls_;
  const PublicAddress visitors_;
  // Refusals anyone can cause (an unknown token, a taken subdomain, a refused scrape) are
  // logged, but a peer that keeps trying must not flood the log.
  LimitLog log_;
  LimitLog metrics_log_{"Refused /metrics: ", 3, 1};
};

extern template boost::asio::awaitable<void> ControlPort::Serve(boost::asio::ip::tcp::socket,
                                                                Ticket);
extern template boost::asio::awaitable<void> ControlPort::Serve(TlsSocket, Ticket);

}  // namespace tunnel::server
