#include "internal/net/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/base/async/deadline.hpp"

namespace tunnel::net {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHeader = 64 * 1024;

base::Error Timeout(std::string context) {
  return base::Error::Wrap(context, base::Error("i/o timeout", base::Errc::kTimeout));
}

void SetSocketOptions(tcp::socket& s, std::chrono::seconds keepalive) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  if (keepalive.count() > 0) {
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = static_cast<int>(keepalive.count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// Sends CONNECT and reads the proxy's answer header; anything but 200 fails.
asio::awaitable<base::Error> ConnectThroughProxy(tcp::socket& s, const ProxyUrl& proxy,
                                                 const Endpoint& ep, DialTimeouts timeouts) {
  std::string target = JoinHostPort(ep.host, ep.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                    "\r\nUser-Agent: " + UserAgent() + "\r\n";
  if (proxy.has_credentials) req += "Proxy-Authorization: " + proxy.BasicAuthorization() + "\r\n";
  req += "\r\n";
  std::string context = "proxy " + proxy.Display();

  auto ex = co_await asio::this_coro::executor;
  base::Deadline deadline(ex, timeouts.proxy_answer, [&s] {
    error_code ignored;
    s.close(ignored);
  });
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kUse);
  if (wec) {
    if (deadline.Fired()) co_return Timeout(context);
    co_return base::Error::Wrap(context, base::Error::FromCode(wec));
  }

  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxHeader);
  parser.skip(true);  // an answer to CONNECT has no body
  // Byte by byte past the header would be slow; a proxy has nothing to send behind its answer
  // before we speak, so bytes there are a fault of the proxy.
  boost::beast::flat_buffer buf(kMaxHeader + 4096);
  for (;;) {
    if (buf.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::header_limit) {
        co_return base::Error::Wrap(context, base::Error("answer to CONNECT too large"));
      }
      if (ec && ec != http::error::need_more) {
        co_return base::Error::Wrap(context,
                                    base::Error("malformed answer to CONNECT: " + ec.message()));
      }
      if (parser.is_header_done()) break;
    }
    if (buf.size() >= buf.max_size()) {
      co_return base::Error::Wrap(context, base::Error("answer to CONNECT too large"));
    }
    auto mb = buf.prepare(std::min<std::size_t>(4096, buf.max_size() - buf.size()));
    auto [ec, n] = co_await s.async_read_some(mb, kUse);
    if (ec) {
      if (deadline.Fired()) co_return Timeout(context);
      if (ec == asio::error::eof) {
        co_return base::Error::Wrap(context,
                                    base::Error("connection closed before the answer to CONNECT"));
      }
      co_return base::Error::Wrap(context, base::Error::FromCode(ec));
    }
    buf.commit(n);
  }
  deadline.Disarm();
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    std::string status = std::to_string(res.result_int());
    if (!res.reason().empty()) status += " " + std::string(res.reason());
    co_return base::Error(context + " refused CONNECT to " + target + ": " + status);
  }
  if (buf.size() > 0) {
    co_return base::Error::Wrap(context,
                                base::Error("unexpected data after the answer to CONNECT"));
  }
  co_return base::Error();
}

asio::awaitable<std::pair<std::shared_ptr<Transport>, base::Error>> TlsClient(
    tcp::socket s, const std::string& host, DialTimeouts timeouts) {
  using Result = std::pair<std::shared_ptr<Transport>, base::Error>;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);  // SSL_CERT_FILE / SSL_CERT_DIR or the system store
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto stream = std::make_unique<TlsTransport::Stream>(std::move(s), *ctx);
  SSL* ssl = stream->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // No ALPN: the upgrade must stay on HTTP/1.1.

  auto ex = co_await asio::this_coro::executor;
  auto* raw = stream.get();
  base::Deadline deadline(ex, timeouts.tls_handshake, [raw] {
    error_code ignored;
    raw->lowest_layer().close(ignored);
  });
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kUse);
  deadline.Disarm();
  if (hec) {
    if (deadline.Fired()) co_return Result{nullptr, Timeout("tls: handshake")};
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      co_return Result{nullptr, base::Error(std::string("tls: failed to verify certificate: ") +
                                            X509_verify_cert_error_string(vr))};
    }
    std::string msg = hec == asio::error::eof ? "connection closed by peer" : hec.message();
    co_return Result{nullptr, base::Error("tls: handshake failed: " + msg)};
  }
  co_return Result{std::make_shared<TlsTransport>(std::move(ctx), std::move(stream)),
                   base::Error()};
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

bool IsIpLiteral(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::string UserAgent() {
  return std::string("tunnel-agent/") + TUNNEL_VERSION;
}

asio::awaitable<Connected> ResolveAndConnect(std::string host, std::string port,
                                             std::chrono::steady_clock::duration timeout) {
  using Failure = Connected::Failure;
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto socket = std::make_shared<tcp::socket>(ex);
  bool fired = false;
  base::Deadline deadline(ex, timeout, [resolver, socket, &fired] {
    fired = true;
    resolver->cancel();
    error_code ignored;
    socket->close(ignored);
  });
  auto fail = [&](Failure f, error_code ec) { return Connected{tcp::socket(ex), f, ec}; };

  auto [rec, results] = co_await resolver->async_resolve(host, port, kUse);
  if (fired) co_return fail(Failure::kTimeout, asio::error::timed_out);
  if (rec) co_return fail(Failure::kResolve, rec);

  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    if (fired) break;
    error_code ec;
    socket->close(ec);
    socket->open(entry.endpoint().protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await socket->async_connect(entry.endpoint(), kUse);
    if (!cec) {
      deadline.Disarm();
      if (fired) break;
      co_return Connected{std::move(*socket), Failure::kNone, {}};
    }
    last = cec;
  }
  if (fired) co_return fail(Failure::kTimeout, asio::error::timed_out);
  co_return fail(Failure::kConnect, last);
}

asio::awaitable<std::pair<tcp::socket, base::Error>> DialTcp(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration timeout,
    std::chrono::seconds keepalive) {
  using Failure = Connected::Failure;
  std::string target = JoinHostPort(host, port);
  Connected c = co_await ResolveAndConnect(host, std::to_string(port), timeout);
  auto fail = [&](base::Error e) { return std::pair{std::move(c.socket), std::move(e)}; };
  switch (c.failure) {
    case Failure::kNone: break;
    case Failure::kTimeout: co_return fail(Timeout("dial tcp " + target));
    case Failure::kResolve:
      co_return fail(base::Error("dial tcp: lookup " + host + ": " + c.ec.message()));
    case Failure::kConnect:
      co_return fail(base::Error("dial tcp " + target + ": " + c.ec.message()));
  }
  SetSocketOptions(c.socket, keepalive);
  co_return std::pair{std::move(c.socket), base::Error()};
}

asio::awaitable<std::pair<std::shared_ptr<Transport>, base::Error>> DialEndpoint(
    Endpoint ep, const ProxyConfig& proxy_config, DialTimeouts timeouts) {
  using Result = std::pair<std::shared_ptr<Transport>, base::Error>;
  ProxyChoice choice = proxy_config.ForRequest(ep.secure, ep.host, ep.port);
  if (choice.err) co_return Result{nullptr, choice.err};

  if (choice.proxy && choice.proxy->scheme != "http") {
    // TLS to the proxy itself (and TLS inside it for wss) is not built; say so plainly.
    co_return Result{nullptr, base::Error("proxy " + choice.proxy->Display() +
                                          ": only http:// proxies are supported")};
  }
  std::string host = choice.proxy ? choice.proxy->host : ep.host;
  std::uint16_t port = choice.proxy ? choice.proxy->port : ep.port;
  auto [socket, err] = co_await DialTcp(host, port, timeouts.connect, timeouts.keepalive);
  if (err) {
    if (choice.proxy) err = base::Error::Wrap("proxy " + choice.proxy->Display(), err);
    co_return Result{nullptr, err};
  }
  if (choice.proxy) {
    if (auto perr = co_await ConnectThroughProxy(socket, *choice.proxy, ep, timeouts)) {
      co_return Result{nullptr, perr};
    }
  }
  if (ep.secure) co_return co_await TlsClient(std::move(socket), ep.host, timeouts);
  co_return Result{std::make_shared<TcpTransport>(std::move(socket)), base::Error()};
}

}  // namespace tunnel::net
