// An agent's connection from its upgrade request to its session: the token and subdomain
// checked, the subdomain claimed, the WebSocket accepted and the session started.
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/async/deadline.hpp"
#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"
#include "internal/server/control/control.hpp"
#include "internal/server/control/ws_stream.hpp"
#include "internal/server/http/forwarded.hpp"
#include "internal/server/http/reply.hpp"
#include "internal/server/http/subdomain.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

template <class Stream>
asio::awaitable<std::shared_ptr<Agent>> ControlPort::Upgrade(Stream stream, bool early_data,
                                                             ControlRequest req) {
  const std::string peer = PeerOf(Lowest(stream));
  boost::system::error_code pec;
  const auto peer_endpoint = Lowest(stream).remote_endpoint(pec);
  const asio::ip::address peer_address = pec ? asio::ip::address() : peer_endpoint.address();
  if (!websocket::is_upgrade(req)) {
    co_await Reply(stream, 400, "Bad Request", "expected a WebSocket upgrade\n");
    co_return nullptr;
  }
  // The agent waits for the 101 before it sends a frame; bytes already here are a broken client.
  if (early_data) {
    co_await Reply(stream, 400, "Bad Request", "data before the upgrade was answered\n");
    co_return nullptr;
  }
  auto agent = std::make_shared<Agent>();
  agent->subdomain = base::AsciiLower(req["X-Tunnel-Subdomain"]);
  agent->token_digest = registry_->TokenDigest(req["X-Tunnel-Auth"]);
  if (agent->token_digest.empty() && cluster_ && !req["X-Tunnel-Auth"].empty()) {
    // Pairing may have handed the token out on another node a moment ago.
    if (co_await cluster_->LookUpToken(TokenDigestOf(req["X-Tunnel-Auth"]))) {
      agent->token_digest = registry_->TokenDigest(req["X-Tunnel-Auth"]);
    }
  }
  agent->ex = Lowest(stream).get_executor();
  const std::string& subdomain = agent->subdomain;
  if (agent->token_digest.empty()) {
    // Anyone can cause these: rate-limited, and the subdomain they sent cut short.
    log_.Bit("unknown_token", "Refused agent from " + peer + " for subdomain " +
                                  base::QuoteCut(subdomain) + ": unknown token");
    stats_->Refused("unknown_token");
    co_await Reply(stream, 401, "Unauthorized", "unknown token\n");
    co_return nullptr;
  }
  if (!IsValidSubdomain(subdomain)) {
    log_.Bit("invalid_subdomain",
             "Refused agent from " + peer + ": invalid subdomain " + base::QuoteCut(subdomain));
    stats_->Refused("invalid_subdomain");
    co_await Reply(stream, 400, "Bad Request",
                   "invalid subdomain " + base::QuoteCut(subdomain) +
                       ": use letters, digits and inner hyphens, at most 63\n");
    co_return nullptr;
  }
  Registry::Verdict verdict = registry_->Claim(agent);
  if (verdict.status == 0 && cluster_) {
    // Free here; the store says whether it is free in the whole cluster.
    verdict = co_await cluster_->Claim(*agent);
    if (verdict.status != 0) {
      registry_->Left(agent);
    } else {
      cluster_->TokenUsed(agent->token_digest, agent->subdomain);
    }
  }
  // Given back in the cluster once the agent has left (the agent is held by the task).
  auto release = [this, agent]() -> asio::awaitable<void> {
    if (cluster_) co_await cluster_->Release(*agent);
  };
  if (verdict.status != 0) {
    std::string_view why(verdict.body);
    if (why.ends_with('\n')) why.remove_suffix(1);
    log_.Bit(verdict.reason, "Refused agent from " + peer + " for subdomain " +
                                 base::Quote(subdomain) + ": " + std::string(why));
    stats_->Refused(verdict.reason);
    co_await Reply(stream, verdict.status,
                   verdict.status == 403   ? "Forbidden"
                   : verdict.status == 503 ? "Service Unavailable"
                                           : "Conflict",
                   verdict.body);
    co_return nullptr;
  }

  using Ws = typename WsServerStream<Stream>::Ws;
  Ws ws(std::move(stream));
  {
    auto& lowest = Lowest(ws.next_layer());
    base::Deadline deadline(lowest.get_executor(), kReplyLimit, [&lowest] {
      boost::system::error_code ignored;
      lowest.close(ignored);
    });
    auto [aec] = co_await ws.async_accept(req, kUse);
    if (aec) {
      registry_->Left(agent);
      co_await release();
      co_return nullptr;
    }
  }
  auto transport = std::make_shared<WsServerStream<Stream>>(std::move(ws));
  auto [session, err] = multiplex::Session::Server(agent->ex, transport, opts_->mux);
  if (err) {
    base::Log("Agent for subdomain " + base::Quote(subdomain) + ": " + err.Message());
    registry_->Left(agent);
    co_await release();
    co_await transport->Close();
    co_return nullptr;
  }
  agent->transport = transport;
  agent->session = session;
  registry_->StartServing(agent);
  ++stats_->agent_sessions_total;
  {
    const std::string address = TunnelAddress(subdomain, req, peer_address);
    base::Log("Agent connected for subdomain " + base::Quote(subdomain) + " from " + peer +
              (address.empty() ? "" : ": " + address));
  }
  co_return agent;
}

void ControlPort::DisconnectAgents(bool graceful) {
  for (auto& agent : registry_->Agents()) {
    // The task holds the agent (its transport among it): the agent's own task may let go of it
    // while the close runs, and its last hold must go on its own loop.
    const asio::any_io_executor ex = agent->ex;
    asio::co_spawn(
        ex,
        [agent = std::move(agent), graceful]() -> asio::awaitable<void> {
          if (graceful) {
            co_await agent->transport->CloseGracefully();
          } else {
            co_await agent->transport->Close();
          }
        },
        base::RethrowBug);
  }
}

std::string ControlPort::TunnelAddress(const std::string& subdomain, const ControlRequest& req,
                                       const asio::ip::address& peer) const {
  if (!opts_->route_by_host) return "";
  std::string scheme = visitors_.scheme;
  std::uint16_t port = visitors_.port;
  if (opts_->trusted_proxies.Contains(peer)) {
    // Behind the operator's proxy visitors meet the proxy, on the default port of the scheme
    // the agent reached it with.
    std::string forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-Proto"); it != end; ++it) {
      forwarded = std::string(it->value().data(), it->value().size());
    }
    scheme = ForwardedScheme(forwarded, scheme);
    port = 0;
  }
  const bool default_port =
      port == 0 || (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return scheme + "://" + subdomain + "." + opts_->base_domain +
         (default_port ? "" : ":" + std::to_string(port)) + "/";
}

void ControlPort::Disconnect(std::vector<std::shared_ptr<Agent>> agents, std::string_view why) {
  for (auto& agent : agents) {
    base::Log("Disconnecting the agent for subdomain " + base::Quote(agent->subdomain) + ": " +
              std::string(why));
    const asio::any_io_executor ex = agent->ex;
    asio::co_spawn(
        ex,
        [agent = std::move(agent)]() -> asio::awaitable<void> {
          co_await agent->transport->CloseGracefully();
        },
        base::RethrowBug);
  }
}

void ControlPort::GoAway() {
  for (auto& agent : registry_->Agents()) {
    // The task holds the agent, so that its last hold goes on its own loop.
    const asio::any_io_executor ex = agent->ex;
    asio::co_spawn(
        ex,
        [agent = std::move(agent)]() -> asio::awaitable<void> {
          (void)co_await agent->session->GoAway();
        },
        base::RethrowBug);
  }
}

template asio::awaitable<std::shared_ptr<Agent>> ControlPort::Upgrade(tcp::socket, bool,
                                                                      ControlRequest);
template asio::awaitable<std::shared_ptr<Agent>> ControlPort::Upgrade(TlsSocket, bool,
                                                                      ControlRequest);

}  // namespace tunnel::server
