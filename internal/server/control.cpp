// The agents' port: pairing requests and the verification page over plain HTTP, and the
// WebSocket upgrade that turns a connection into an agent's session.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <tuple>

#include "internal/base/async/deadline.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/server/host.hpp"
#include "internal/server/metrics.hpp"
#include "internal/server/serve.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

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

// Fields that may come once: a second line could be read differently by a proxy in front.
const char* DuplicateSingleton(const http::fields& fields) {
  for (const char* name : {"X-Tunnel-Subdomain", "X-Tunnel-Auth"}) {
    if (fields.count(name) > 1) return name;
  }
  return nullptr;
}

// The answer to a plain HTTP request on the agents' port: the pairing API, the verification
// page, or 404.
Pairing::Response PairingAnswer(Pairing& pairing, Stats& stats, const Options& opts,
                                const http::request<http::string_body>& req, tcp::socket& socket,
                                std::string_view scheme) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  Pairing::Arrival arrival{scheme, peer.address(), opts.base_domain, opts.approve_remote};
  if (!ec && opts.trusted_proxies.Contains(peer.address())) {
    // Behind the operator's proxy: the client it names approves or asks, and the verification
    // address carries the scheme the browser used.
    arrival.peer = opts.trusted_proxies.ClientOf(peer.address(), FieldList(req, "X-Forwarded-For"));
    arrival.scheme = ForwardedScheme(FieldList(req, "X-Forwarded-Proto"), scheme);
  }
  Pairing::Response resp;
  std::string_view refusal;
  if (ec) {
    // The peer is gone already; whatever is written next fails.
    resp = Pairing::Response{http::status::bad_request, req.version()};
    resp.prepare_payload();
  } else if (!pairing.Handle(req, arrival, &resp, &refusal)) {
    resp = Pairing::Response{http::status::not_found, req.version()};
    resp.set(http::field::content_type, "text/plain; charset=utf-8");
    resp.body() = "not found\n";
    resp.prepare_payload();
  }
  if (!refusal.empty()) stats.Refused(refusal);
  return resp;
}
}  // namespace

template <class Stream>
asio::awaitable<void> Server::ServeControl(Stream stream, Admission admission_in) {
  auto self = shared_from_this();
  // Declared after self, so that a frame destroyed with its io_context gives back its places in
  // the server's counters (and ends its access line) while the server still exists.
  Admission admission = std::move(admission_in);
  if (co_await RefuseIfNeeded(stream, admission)) co_return;
  auto& socket = Lowest(stream);
  const std::string peer = PeerOf(socket);
  const std::string scheme = tls_ ? "https" : "http";

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // Before its upgrade a connection is anonymous: it may make a handful of requests (pairing,
  // the verification page) within one deadline from its accept, which no request extends.
  base::Deadline deadline(
      socket.get_executor(),
      std::max<std::chrono::steady_clock::duration>(
          admission.deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)),
      [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
      });
  for (std::size_t served = 0;; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxHead);
    // The head is checked as the visitors' port checks it before the parser reads it: the
    // parser takes some heads HTTP tells a server to refuse (a folded line), and both ports must
    // read a request the same way.
    boost::system::error_code ec;
    for (std::size_t scanned = 0;;) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::size_t end = have.find("\r\n\r\n", scanned);
      if (end != std::string_view::npos) {
        HeadFields head = ParseHead(have.substr(0, end + 4));
        if (!head.ok) {
          co_await Reply(stream, 400, "Bad Request", head.error + "\n");
          co_return;
        }
        break;
      }
      if (buffer.size() > kMaxHead) {
        ec = http::error::header_limit;
        break;
      }
      scanned = have.size() >= 3 ? have.size() - 3 : 0;
      auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(16384), kUse);
      buffer.commit(rn);
      if (rec) {
        ec = rec == asio::error::eof ? http::error::end_of_stream : rec;
        break;
      }
    }
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kUse);
    if (deadline.Fired()) {
      // A kept-alive connection that stays quiet is simply closed.
      if (parser.got_some() || buffer.size() > 0) {
        co_await Reply(stream, 408, "Request Timeout", "request not received in time\n");
      }
      co_return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await Reply(stream, 400, "Bad Request", "request header too large\n");
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await Reply(stream, 413, "Content Too Large", "request body too large\n");
      co_return;
    }
    if (ec) {
      if (admission.opening.Shed()) stats_.Refused("control_shed");
      if (IsParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_await Reply(stream, 400, "Bad Request", "malformed request\n");
      }
      co_return;
    }
    req = parser.release();
    // (Host is checked with the head; these are ours.)
    if (const char* twice = DuplicateSingleton(req)) {
      co_await Reply(stream, 400, "Bad Request",
                     std::string("more than one ") + twice + " header\n");
      co_return;
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path.ends_with("/_control")) break;
    // Descriptors within the reserve are for agents: nothing else is served then.
    if (NearDescriptorLimit()) {
      stats_.Refused("control_fd_reserve");
      limit_log_.Bit("control_fd_reserve",
                     "Agents' port: refused a request from " + peer +
                         ": open-files limit near, what is left is kept for agents");
      co_await Reply(stream, 503, "Service Unavailable", "server busy, try again later\n");
      co_return;
    }
    Pairing::Response resp;
    if (path == "/metrics") {
      boost::system::error_code pec;
      auto remote = socket.remote_endpoint(pec);
      asio::ip::address from = pec ? asio::ip::address() : remote.address();
      if (opts_.trusted_proxies.Contains(from)) {
        from = opts_.trusted_proxies.ClientOf(from, FieldList(req, "X-Forwarded-For"));
      }
      resp = MetricsResponse(req, from);
    } else {
      std::lock_guard lock(mu_);
      resp = PairingAnswer(pairing_, stats_, opts_, req, socket, scheme);
    }
    // The last request a connection may make before its upgrade says so.
    const bool last = served + 1 >= opts_.max_control_requests;
    resp.keep_alive(req.keep_alive() && !last);
    base::Deadline write_deadline(socket.get_executor(), kReplyLimit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [wec, wn] = co_await http::async_write(stream, resp, kUse);
    if (wec) co_return;
    if (!resp.keep_alive()) {
      // What a client pipelined behind its last request must not reset the answer away.
      if (last) co_await EndGracefully(stream);
      co_return;
    }
  }
  deadline.Disarm();
  admission.ReleaseHead();

  if (!websocket::is_upgrade(req)) {
    co_await Reply(stream, 400, "Bad Request", "expected a WebSocket upgrade\n");
    co_return;
  }
  // The agent waits for the 101 before it sends a frame; bytes already here are a broken client.
  if (buffer.size() != 0) {
    co_await Reply(stream, 400, "Bad Request", "data before the upgrade was answered\n");
    co_return;
  }
  const std::string subdomain = AsciiLower(req["X-Tunnel-Subdomain"]);
  const std::string digest = TokenDigest(req["X-Tunnel-Auth"]);
  if (digest.empty()) {
    // Anyone can cause these: rate-limited, and the subdomain they sent cut short.
    limit_log_.Bit("unknown_token", "Refused agent from " + peer + " for subdomain " +
                                        base::QuoteCut(subdomain) + ": unknown token");
    stats_.Refused("unknown_token");
    co_await Reply(stream, 401, "Unauthorized", "unknown token\n");
    co_return;
  }
  if (!IsValidSubdomain(subdomain)) {
    limit_log_.Bit("invalid_subdomain", "Refused agent from " + peer + ": invalid subdomain " +
                                            base::QuoteCut(subdomain));
    stats_.Refused("invalid_subdomain");
    co_await Reply(stream, 400, "Bad Request",
                   "invalid subdomain " + base::QuoteCut(subdomain) +
                       ": use letters, digits and inner hyphens, at most 63\n");
    co_return;
  }
  // Reserve the subdomain in the same step as the claim, so a racing agent sees it taken.
  auto agent = std::make_shared<Agent>();
  agent->subdomain = subdomain;
  agent->ex = socket.get_executor();
  SubdomainClaims::Verdict verdict;
  {
    std::lock_guard lock(mu_);
    verdict = claims_.Claim(digest, subdomain, agents_.count(subdomain) != 0);
    if (verdict.status == 0) agents_[subdomain] = agent;
  }
  if (verdict.status != 0) {
    std::string_view why(verdict.body);
    if (why.ends_with('\n')) why.remove_suffix(1);
    limit_log_.Bit(verdict.reason, "Refused agent from " + peer + " for subdomain " +
                                       base::Quote(subdomain) + ": " + std::string(why));
    stats_.Refused(verdict.reason);
    co_await Reply(stream, verdict.status, verdict.status == 403 ? "Forbidden" : "Conflict",
                   verdict.body);
    co_return;
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(subdomain); it != agents_.end() && it->second == agent) {
      agents_.erase(it);
    }
    if (latest_ == agent) latest_ = nullptr;
  };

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
      release();
      co_return;
    }
  }
  auto transport = std::make_shared<WsServerStream<Stream>>(std::move(ws));
  auto [session, err] = multiplex::Session::Server(agent->ex, transport, opts_.mux);
  if (err) {
    base::Log("Agent for subdomain " + base::Quote(subdomain) + ": " + err.Message());
    release();
    co_await transport->Close();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    agent->transport = transport;
    agent->session = session;
    latest_ = agent;
  }
  ++agent_count_;
  ++stats_.agent_sessions_total;
  base::Log("Agent connected for subdomain " + base::Quote(subdomain) + " from " + peer);
  co_await session->Wait();
  --agent_count_;
  base::Log("Agent for subdomain " + base::Quote(subdomain) + " left: " + session->Err().Message());
  release();
  {
    std::lock_guard lock(mu_);
    claims_.Released(digest, subdomain);
  }
  co_await transport->Close();
}

Pairing::Response Server::MetricsResponse(const Pairing::Request& req,
                                          const asio::ip::address& peer) {
  Pairing::Response resp;
  resp.version(req.version());
  if (req.method() != http::verb::get) {
    resp.result(http::status::method_not_allowed);
    resp.set(http::field::allow, "GET");
    resp.set(http::field::content_type, "text/plain; charset=utf-8");
    resp.body() = "use GET\n";
  } else if (!MetricsAllowed(peer, opts_.metrics_remote)) {
    resp.result(http::status::forbidden);
    resp.set(http::field::content_type, "text/plain; charset=utf-8");
    resp.body() =
        "metrics are only served to the server's own machine (start it with -metrics-remote "
        "true to allow others)\n";
    std::lock_guard lock(mu_);
    metrics_log_.Log("Refused /metrics to " + peer.to_string());
  } else {
    resp.result(http::status::ok);
    resp.set(http::field::content_type, kMetricsContentType);
    resp.set(http::field::cache_control, "no-store");
    MetricsGauges gauges;
    gauges.agents_connected = static_cast<std::uint64_t>(agent_count_.load());
    {
      std::lock_guard lock(mu_);
      gauges.pairing_codes_pending = pairing_.PendingCount();
    }
    resp.body() = RenderMetrics(stats_, gauges, ReadProcessFigures());
  }
  resp.prepare_payload();
  return resp;
}

template asio::awaitable<void> Server::ServeControl(tcp::socket, Admission);
template asio::awaitable<void> Server::ServeControl(TlsSocket, Admission);

}  // namespace tunnel::server
