// The opening of the control connection: one HTTP/1.1 upgrade request per hop, redirects
// followed by hand, and the checks of the 101 answer. Written against Beast's parser rather
// than an HTTP client library because the connection must be taken over after the answer,
// together with the bytes that arrived behind it.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <tuple>
#include <vector>

#include "internal/base/async/deadline.hpp"
#include "internal/base/quote.hpp"
#include "internal/websocket/errors.hpp"
#include "internal/websocket/websocket.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation here and warns
// (release builds only); the frame's own operator new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tunnel::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::error_code;

using Result = std::pair<std::shared_ptr<Conn>, base::Error>;
using Parser = http::response_parser<http::buffer_body>;

constexpr std::size_t kMaxResponseHeader = 64 * 1024;
constexpr int kMaxInformational = 5;  // 1xx answers skipped before the real one

std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la - 'A' + 'a');
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb - 'A' + 'a');
    if (la != lb) return false;
  }
  return true;
}

// Calls fn for every comma-separated entry, trimmed, of every line of the header.
template <typename Fn>
void ForEachEntry(const http::response_header<>& h, std::string_view name, Fn fn) {
  auto range = h.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    for (;;) {
      auto comma = v.find(',');
      fn(Trim(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool HasToken(const http::response_header<>& h, std::string_view name, std::string_view token) {
  bool found = false;
  ForEachEntry(h, name, [&](std::string_view e) { found = found || EqualFold(e, token); });
  return found;
}

std::string FirstValue(const http::response_header<>& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

// HTTP forbids control characters other than tab in a field value; a CR or LF would let the
// value start a header of its own, so such a value is refused rather than sent.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Error SendError(base::Error cause) {
  return base::Error::Wrap("failed to send handshake request", cause);
}

base::Error Timeout(std::string what) {
  return base::Error::Wrap(what, websocket::Timeout());
}

// One hop: a connected transport, the request written, the answer's header parsed.
struct Exchange {
  std::shared_ptr<net::Transport> transport;
  std::unique_ptr<Parser> parser;
  beast::flat_buffer buf{kMaxResponseHeader + 16 * 1024};
};

// Reads until the parser has a complete header. Errors are the HTTP client's, to be put
// behind "failed to send handshake request".
asio::awaitable<base::Error> ReadHeader(Exchange& x, const DialOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  auto t = x.transport;
  base::Deadline deadline(ex, opts.response, [t] { t->Close(); });
  for (int informational = 0;;) {
    if (x.buf.size() > 0) {
      error_code ec;
      std::size_t used = x.parser->put(x.buf.data(), ec);
      x.buf.consume(used);
      if (ec == http::error::header_limit) {
        co_return base::Error("server response headers exceeded " +
                              std::to_string(kMaxResponseHeader) + " bytes; aborted");
      }
      if (ec && ec != http::error::need_more) {
        co_return base::Error("malformed HTTP response: " + ec.message());
      }
      if (x.parser->is_header_done()) {
        unsigned status = x.parser->get().result_int();
        if (status / 100 != 1 || status == 101) co_return base::Error();
        // An informational answer (100 Continue and the like): the real one follows.
        if (++informational > kMaxInformational) co_return MakeError(Errc::kTooManyInformational);
        x.parser = std::make_unique<Parser>();
        x.parser->header_limit(kMaxResponseHeader);
        x.parser->body_limit(boost::none);
        continue;
      }
    }
    if (x.buf.size() >= x.buf.max_size()) {
      co_return base::Error("server response headers exceeded " +
                            std::to_string(kMaxResponseHeader) + " bytes; aborted");
    }
    auto mb = x.buf.prepare(std::min<std::size_t>(16 * 1024, x.buf.max_size() - x.buf.size()));
    auto [ec, n] = co_await t->ReadSome({static_cast<std::uint8_t*>(mb.data()), mb.size()});
    if (ec) {
      if (deadline.Fired()) co_return Timeout("timed out waiting for the handshake answer");
      if (ec == asio::error::eof) {
        co_return MakeError(x.buf.size() == 0 ? Errc::kClosedBeforeAnswer
                                              : Errc::kClosedInsideAnswer);
      }
      co_return base::Error::FromCode(ec);
    }
    x.buf.commit(n);
  }
}

// A refused upgrade's body is read (never shown) within its limits, so the server sees a
// client that took its answer, then the connection goes.
asio::awaitable<void> DrainBody(Exchange& x, const DialOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  auto t = x.transport;
  base::Deadline deadline(ex, opts.refused_body_wait, [t] { t->Close(); });
  std::array<char, 512> sink;
  std::size_t taken = 0;
  while (!x.parser->is_done() && taken < opts.refused_body_limit) {
    if (x.buf.size() > 0) {
      std::size_t room = std::min(sink.size(), opts.refused_body_limit - taken);
      x.parser->get().body().data = sink.data();
      x.parser->get().body().size = room;
      error_code ec;
      std::size_t used = x.parser->put(x.buf.data(), ec);
      x.buf.consume(used);
      taken += room - x.parser->get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) break;
      if (used > 0 || x.parser->is_done()) continue;
    }
    if (x.buf.size() >= x.buf.max_size()) break;
    auto mb = x.buf.prepare(std::min<std::size_t>(4096, x.buf.max_size() - x.buf.size()));
    auto [ec, n] = co_await t->ReadSome({static_cast<std::uint8_t*>(mb.data()), mb.size()});
    if (ec) {
      // A body that runs to the end of the connection ends here.
      if (ec == asio::error::eof) x.parser->put_eof(ec);
      break;
    }
    x.buf.commit(n);
  }
  t->Close();
}

std::string BuildRequest(const Url& u, const std::string& key, const std::string& subdomain,
                         const std::string* token) {
  std::string req;
  req.reserve(512);
  req += "GET " + u.target + " HTTP/1.1\r\n";
  req += "Host: " + u.authority + "\r\n";
  req += "User-Agent: " + net::UserAgent() + "\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "X-Tunnel-Subdomain: " + std::string(Trim(subdomain)) + "\r\n";
  if (token != nullptr) req += "X-Tunnel-Auth: " + std::string(Trim(*token)) + "\r\n";
  req += "Accept-Encoding: gzip\r\n";
  req += "\r\n";
  return req;
}

// The checks of a 101 answer, in order; the first that fails names the fault.
base::Error CheckUpgrade(const http::response_header<>& h, const std::string& key) {
  if (!HasToken(h, "Connection", "Upgrade")) {
    return base::Error("WebSocket protocol violation: Connection header " +
                       base::Quote(FirstValue(h, "Connection")) + " does not contain Upgrade");
  }
  if (!HasToken(h, "Upgrade", "websocket")) {
    return base::Error("WebSocket protocol violation: Upgrade header " +
                       base::Quote(FirstValue(h, "Upgrade")) + " does not contain websocket");
  }
  std::string accept = FirstValue(h, "Sec-WebSocket-Accept");
  if (accept != AcceptKey(key)) {
    return base::Error("WebSocket protocol violation: invalid Sec-WebSocket-Accept " +
                       base::Quote(accept) + ", key " + base::Quote(key));
  }
  std::string protocol = FirstValue(h, "Sec-WebSocket-Protocol");
  if (!protocol.empty()) {
    return base::Error(
        "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: " +
        base::Quote(protocol));
  }
  std::string extensions;
  ForEachEntry(h, "Sec-WebSocket-Extensions", [&](std::string_view e) {
    std::string_view name = Trim(e.substr(0, e.find(';')));
    if (name.empty()) return;
    if (!extensions.empty()) extensions += ", ";
    extensions += name;
  });
  if (!extensions.empty()) {
    return base::Error("WebSocket protcol violation: unsupported extensions from server: " +
                       extensions);
  }
  return base::Error();
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof digest);
}

asio::awaitable<Result> Dial(asio::any_io_executor ex, DialOptions opts) {
  auto fail = [](base::Error e) {
    return Result{nullptr, base::Error::Wrap("failed to WebSocket dial", e)};
  };

  std::uint8_t raw_key[16];
  if (!RandomBytes(raw_key, sizeof raw_key)) {
    co_return fail(
        base::Error::Wrap("failed to generate Sec-WebSocket-Key", MakeError(Errc::kRandomSource)));
  }
  const std::string key = Base64(raw_key, sizeof raw_key);

  Url url;
  if (auto err = ParseUrl(opts.url, &url))
    co_return fail(base::Error::Wrap("failed to parse url", err));
  const std::string origin_host = url.host;
  const bool origin_secure = url.secure;

  if (!ValidHeaderValue(opts.subdomain)) {
    co_return fail(SendError(MakeError(Errc::kBadSubdomainValue)));
  }
  if (!ValidHeaderValue(opts.token)) {
    co_return fail(SendError(MakeError(Errc::kBadAuthValue)));
  }
  const net::ProxyConfig proxy = opts.proxy ? *opts.proxy : net::ProxyConfig::FromEnvironment();

  for (int redirects = 0;; ++redirects) {
    Exchange x;
    // A named endpoint: g++ 12 destroys a braced temporary argument of a coroutine twice.
    net::Endpoint endpoint{url.secure, url.host, url.port};
    std::shared_ptr<net::Transport> transport;
    base::Error derr;
    if (opts.dialer) {
      std::tie(transport, derr) = co_await opts.dialer(std::move(endpoint));
    } else {
      std::tie(transport, derr) = co_await net::DialEndpoint(std::move(endpoint), proxy, opts.net);
    }
    if (derr) co_return fail(SendError(derr));
    x.transport = std::move(transport);

    // The token goes only to the control URL's host and the hosts under it, and never without
    // TLS once the control URL asked for it: a redirect must not be able to strip it.
    bool with_token = HostWithin(url.host, origin_host) && (url.secure || !origin_secure);
    std::string req = BuildRequest(url, key, opts.subdomain, with_token ? &opts.token : nullptr);
    std::array<asio::const_buffer, 1> out{asio::buffer(req)};
    if (error_code ec = co_await x.transport->WriteAll(out)) {
      x.transport->Close();
      co_return fail(SendError(base::Error::FromCode(ec)));
    }

    x.parser = std::make_unique<Parser>();
    x.parser->header_limit(kMaxResponseHeader);
    x.parser->body_limit(boost::none);
    if (auto err = co_await ReadHeader(x, opts)) {
      x.transport->Close();
      co_return fail(SendError(err));
    }
    const auto& res = x.parser->get();
    unsigned status = res.result_int();

    if (IsRedirect(status) && res.find(http::field::location) != res.end()) {
      std::string location(res[http::field::location]);
      x.transport->Close();
      if (redirects + 1 > opts.max_redirects) {
        co_return fail(SendError(
            base::Error("stopped after " + std::to_string(opts.max_redirects) + " redirects")));
      }
      Url next;
      if (auto err = ResolveLocation(url, location, &next)) {
        co_return fail(SendError(base::Error::Wrap("failed to follow redirect", err)));
      }
      url = std::move(next);
      continue;
    }

    base::Error check;
    if (status != 101) {
      check = base::Error("expected handshake response status code 101 but got " +
                          std::to_string(status));
    } else {
      check = CheckUpgrade(res.base(), key);
    }
    if (check) {
      co_await DrainBody(x, opts);
      co_return fail(check);
    }

    // The bytes behind the answer are the first of the WebSocket stream.
    auto data = x.buf.data();
    std::vector<std::uint8_t> first(static_cast<const std::uint8_t*>(data.data()),
                                    static_cast<const std::uint8_t*>(data.data()) + data.size());
    co_return Result{Conn::Make(ex, std::move(x.transport), std::move(first), opts.conn),
                     base::Error()};
  }
}

}  // namespace tunnel::websocket
