// The pages of the agents' port: its routing table, /metrics, the health checks, the tokens
// page, and the pairing API and verification page (served by the pairing library).
#include <boost/beast/http.hpp>
#include <ctime>

#include "internal/base/log.hpp"
#include "internal/server/control/control.hpp"
#include "internal/server/http/forwarded.hpp"
#include "internal/server/stats/metrics.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
// Every line of a field joined with ", ": a list sent as several lines (a proxy appending its
// own X-Forwarded-For line after the client's, say) is one list.
std::string FieldList(const http::fields& fields, std::string_view name) {
  std::string out;
  for (auto [it, end] = fields.equal_range(beast::string_view(name.data(), name.size())); it != end;
       ++it) {
    if (!out.empty()) out += ", ";
    out += std::string_view(it->value().data(), it->value().size());
  }
  return out;
}

ControlResponse PlainText(http::status status, unsigned version, std::string body) {
  ControlResponse resp{status, version};
  resp.set(http::field::content_type, "text/plain; charset=utf-8");
  resp.body() = std::move(body);
  resp.prepare_payload();
  return resp;
}

constexpr std::string_view kTokensPath = "/_admin/tokens";

// "2026-12-17T21:40:05Z".
std::string Rfc3339(WallClock::time_point t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}
}  // namespace

ControlRoute RouteOf(std::string_view path) {
  if (path.ends_with("/_control")) return ControlRoute::kUpgrade;
  if (path == "/metrics") return ControlRoute::kMetrics;
  if (path == "/healthz") return ControlRoute::kHealth;
  if (path == "/readyz") return ControlRoute::kReady;
  if (path == kTokensPath || path.starts_with(std::string(kTokensPath) + "/")) {
    return ControlRoute::kAdmin;
  }
  if (pairing::Pairing::Serves(path)) return ControlRoute::kPairing;
  if (Inspector::Serves(path)) return ControlRoute::kInspect;
  return ControlRoute::kNotFound;
}

asio::ip::address ControlPort::ClientOf(const ControlRequest& req, tcp::socket& socket) const {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  asio::ip::address from = ec ? asio::ip::address() : remote.address();
  if (opts_->trusted_proxies.Contains(from)) {
    from = opts_->trusted_proxies.ClientOf(from, FieldList(req, "X-Forwarded-For"));
  }
  return from;
}

std::string ControlPort::SchemeOf(const ControlRequest& req, tcp::socket& socket) const {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string own = tls_ ? "https" : "http";
  if (!ec && opts_->trusted_proxies.Contains(remote.address())) {
    return std::string(ForwardedScheme(FieldList(req, "X-Forwarded-Proto"), own));
  }
  return own;
}

ControlResponse ControlPort::Answer(const ControlRequest& req, ControlRoute route,
                                    tcp::socket& socket) {
  switch (route) {
    case ControlRoute::kMetrics: return MetricsPage(req, ClientOf(req, socket));
    case ControlRoute::kHealth:
    case ControlRoute::kReady: return HealthPage(req, route);
    case ControlRoute::kAdmin: return AdminPage(req, ClientOf(req, socket));
    case ControlRoute::kPairing:  // answered by PairingPage
    case ControlRoute::kInspect:  // by the inspector, when it is on
    case ControlRoute::kUpgrade:
    case ControlRoute::kNotFound: break;
  }
  return PlainText(http::status::not_found, req.version(), "not found\n");
}

ControlResponse ControlPort::MetricsPage(const ControlRequest& req, const asio::ip::address& peer) {
  if (req.method() != http::verb::get) {
    ControlResponse resp = PlainText(http::status::method_not_allowed, req.version(), "use GET\n");
    resp.set(http::field::allow, "GET");
    return resp;
  }
  if (!MetricsAllowed(peer, opts_->metrics_remote)) {
    metrics_log_.Bit("metrics", "Refused /metrics to " + peer.to_string());
    return PlainText(http::status::forbidden, req.version(),
                     "metrics are only served to the server's own machine (start it with "
                     "-metrics-remote true to allow others)\n");
  }
  ControlResponse resp{http::status::ok, req.version()};
  resp.set(http::field::content_type, kMetricsContentType);
  resp.set(http::field::cache_control, "no-store");
  MetricsGauges gauges;
  gauges.agents_connected = registry_->AgentCount();
  gauges.pairing_codes_pending = pairing_->PendingCount();
  resp.body() = RenderMetrics(*stats_, gauges, ReadProcessFigures());
  resp.prepare_payload();
  return resp;
}

ControlResponse ControlPort::HealthPage(const ControlRequest& req, ControlRoute route) const {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    ControlResponse resp = PlainText(http::status::method_not_allowed, req.version(), "use GET\n");
    resp.set(http::field::allow, "GET, HEAD");
    return resp;
  }
  // Alive is all /healthz says. A request that reaches /readyz is most of the answer to it: a
  // server short of descriptors answers every request but an upgrade with 503 before routing
  // it, and a draining one has closed its ports. A node of a cluster is not ready while it cannot
  // prove its claims in the store (joining, or fenced): agents sent to it would be refused.
  const bool ready = !cluster_ || cluster_->Serving();
  ControlResponse resp =
      PlainText(route == ControlRoute::kReady && !ready ? http::status::service_unavailable
                                                        : http::status::ok,
                req.version(),
                route == ControlRoute::kHealth ? "ok\n"
                : ready                        ? "ready\n"
                        : "not ready: this node cannot reach the cluster's store\n");
  resp.set(http::field::cache_control, "no-store");
  return resp;
}

ControlResponse ControlPort::AdminPage(const ControlRequest& req, const asio::ip::address& peer) {
  if (!MetricsAllowed(peer, false)) {
    log_.Bit("admin_remote", "Refused " + std::string(kTokensPath) + " to " + peer.to_string());
    stats_->Refused("admin_remote");
    return PlainText(http::status::forbidden, req.version(),
                     "the tokens page is only served to the server's own machine\n");
  }
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  if (target == kTokensPath) {
    if (req.method() != http::verb::get) {
      ControlResponse resp =
          PlainText(http::status::method_not_allowed, req.version(), "use GET\n");
      resp.set(http::field::allow, "GET");
      return resp;
    }
    // One line per token pairing handed out; never the token, which the server does not know.
    std::string body = "# id issued last_used subdomain connected\n";
    for (const auto& view : registry_->Issued()) {
      body += view.id + " " + Rfc3339(view.token.issued) + " " + Rfc3339(view.token.last_used) +
              " " + (view.token.subdomain.empty() ? "-" : view.token.subdomain) + " " +
              (view.connected ? "yes" : "no") + "\n";
    }
    ControlResponse resp = PlainText(http::status::ok, req.version(), std::move(body));
    resp.set(http::field::cache_control, "no-store");
    return resp;
  }
  // DELETE only: a page elsewhere cannot make a browser on this machine send one (it would
  // need the CORS preflight this server never grants), as it could a form's POST.
  if (req.method() != http::verb::delete_) {
    ControlResponse resp =
        PlainText(http::status::method_not_allowed, req.version(), "use DELETE\n");
    resp.set(http::field::allow, "DELETE");
    return resp;
  }
  const std::string id(target.substr(kTokensPath.size() + 1));
  bool found = false;
  std::string digest;
  auto agents = registry_->Revoke(id, found, &digest);
  if (!found) {
    return PlainText(http::status::not_found, req.version(), "no token with id " + id + "\n");
  }
  base::Log("Revoked token " + id + " (" + std::to_string(agents.size()) + " agents connected)");
  Disconnect(std::move(agents), "its token was revoked");
  // The other nodes learn of it too, and disconnect its agents there.
  if (cluster_) cluster_->TokenRevoked(digest);
  return PlainText(http::status::ok, req.version(), "revoked " + id + "\n");
}

asio::awaitable<ControlResponse> ControlPort::PairingPage(const ControlRequest& req,
                                                          tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // The peer is gone already; whatever is written next fails.
  if (ec) co_return PlainText(http::status::bad_request, req.version(), "");
  pairing::Pairing::Arrival arrival{tls_ ? "https" : "http", peer.address(), opts_->base_domain,
                                    opts_->approve_remote};
  if (opts_->trusted_proxies.Contains(peer.address())) {
    // Behind the operator's proxy: the client it names approves or asks, and the verification
    // address carries the scheme the browser used.
    arrival.peer =
        opts_->trusted_proxies.ClientOf(peer.address(), FieldList(req, "X-Forwarded-For"));
    arrival.scheme = ForwardedScheme(FieldList(req, "X-Forwarded-Proto"), arrival.scheme);
  }
  ControlResponse resp;
  std::string_view refusal;
  std::string approved;
  if (inspector_) arrival.approved_device = &approved;
  if (!co_await pairing_->Handle(req, arrival, &resp, &refusal)) {
    co_return PlainText(http::status::not_found, req.version(), "not found\n");
  }
  if (!refusal.empty()) stats_->Refused(refusal);
  if (!approved.empty()) {
    // The browser that approved a device may see the requests its agent serves.
    const std::string cookie = inspector_->SignInApprover(approved, arrival.scheme);
    if (!cookie.empty()) resp.set(http::field::set_cookie, cookie);
  }
  co_return resp;
}

}  // namespace tunnel::server
