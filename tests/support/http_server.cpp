/*
 * An HTTP or HTTPS server on a free loopback port that records each request it has read and
 * answers by path. One thread runs the io_context: Accept starts a Session per socket, which does
 * the TLS handshake if there is one, and Serve then reads requests in turn, lets Dispatch record
 * them and find the reply, and carries that out. Tests install handlers and read the records from
 * their own threads; mu_ guards both, and cv_ wakes WaitForRequests. Handlers run on the server's
 * thread, so a slow one holds up every connection.
 */
#include "tests/support/http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <thread>

namespace tunnel::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string PathOf(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

int AlpnSelect(SSL* ssl, const unsigned char** /*out*/, unsigned char* /*outlen*/,
               const unsigned char* in, unsigned int inlen, void* /*arg*/) {
  // Session stores a pointer to its own list here for the time of the handshake.
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  if (offered != nullptr) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // Each entry is a length byte and that many characters: 2 "h2" 8 "http/1.1" moves i from 0
      // to 3 to 12. An entry that would run past the end stops the walk.
      if (i + 1 + len > inlen) break;
      offered->emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      i += 1 + len;
    }
  }
  // Choose nothing: the client goes on with HTTP/1.1, the only protocol spoken here.
  return SSL_TLSEXT_ERR_NOACK;
}

// Does not finish by itself: the waiting coroutine goes away when the io_context is destroyed.
asio::awaitable<void> WaitForever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(kNoThrow);
}

}  // namespace

// The first match wins. An absent header and an empty one both give ""; HasHeader tells them
// apart.
std::string HttpRequestRecord::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool HttpRequestRecord::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

HttpReply HttpReply::Json(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::Redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

HttpReply HttpReply::Close() {
  HttpReply r;
  r.action = Action::kClose;
  return r;
}

HttpReply HttpReply::Hang() {
  HttpReply r;
  r.action = Action::kHang;
  return r;
}

HttpReply HttpReply::Raw(std::string bytes, bool hold_open) {
  HttpReply r;
  r.action = Action::kRaw;
  r.raw = std::move(bytes);
  r.hold_open = hold_open;
  return r;
}

// Builds a gzip file in memory: a fixed header, the deflate data, then checksum and size.
std::string HttpServer::Gzip(std::string_view data) {
  // The explicit 10 is needed because the literal contains zero bytes, at which a plain string
  // would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);  // no name, no time, Unix
  beast::zlib::deflate_stream deflater;
  beast::zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  char chunk[16384];
  // Each round offers a new 16 KiB of output and asks to finish again, until the deflater reports
  // the end of the stream.
  for (;;) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    boost::system::error_code ec;
    deflater.write(zs, beast::zlib::Flush::finish, ec);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (ec == beast::zlib::error::end_of_stream) break;
    if (ec && ec != beast::zlib::error::need_buffers) return "";
  }
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  auto le32 = [&out](std::uint32_t v) {
    // Low byte first, as gzip wants it: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le32(crc.checksum());
  le32(static_cast<std::uint32_t>(data.size()));
  return out;
}

struct HttpServer::Impl {
  explicit Impl(HttpServer* owner) : owner(owner) {}

  HttpServer* owner;
  std::optional<asio::ssl::context> ssl;  // outlives the context and the sessions in it
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(ctx, Session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    if (!ssl) {
      // Without TLS the socket is both the stream to talk on and the one to shut down.
      co_await Serve(sock, sock, false, {});
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
    std::vector<std::string> offered;
    SSL_set_app_data(stream.native_handle(), &offered);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    // The list lives in this coroutine, so the pointer is taken back once the handshake is over.
    SSL_set_app_data(stream.native_handle(), nullptr);
    if (ec) co_return;
    co_await Serve(stream, stream.next_layer(), true, offered);
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, tcp::socket& sock, bool tls,
                              std::vector<std::string> offered) {
    // Outlives the single request: a read may take in the start of the next one, which has to be
    // there for the next round.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 16 MiB. A larger body makes the read fail, so the connection ends and nothing is recorded.
      parser.body_limit(16 << 20);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kNoThrow);
      if (ec) co_return;
      const auto& req = parser.get();
      HttpRequestRecord rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.path = PathOf(rec.target);
      rec.version = req.version();
      for (const auto& f : req) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = req.body();
      rec.tls = tls;
      rec.alpn_offered = offered;
      const bool keep_alive = req.keep_alive();

      // The request is recorded before any delay, so WaitForRequests can return while its reply is
      // still held back.
      HttpReply reply = owner->Dispatch(rec);
      if (reply.delay.count() > 0) {
        asio::steady_timer t(ctx, reply.delay);
        co_await t.async_wait(kNoThrow);
      }
      switch (reply.action) {
        case HttpReply::Action::kClose: co_return;  // the socket closes with this frame
        case HttpReply::Action::kHang: co_await WaitForever(); co_return;
        case HttpReply::Action::kRaw: {
          co_await asio::async_write(stream, asio::buffer(reply.raw), kNoThrow);
          // With hold_open the coroutine stays here, and the shutdown below is not reached.
          if (reply.hold_open) co_await WaitForever();
          boost::system::error_code ignored;
          // Sends the end of the stream behind the bytes already written. Under TLS this acts on
          // the TCP socket below, without a TLS closing message.
          sock.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
        case HttpReply::Action::kReply: break;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      // insert keeps repeated names, so a reply can carry two Set-Cookie lines; the set below
      // replaces instead.
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      if (reply.gzip) {
        res.set(http::field::content_encoding, "gzip");
        res.body() = Gzip(reply.body);
      } else {
        res.body() = std::move(reply.body);
      }
      res.keep_alive(keep_alive);
      // Derives Content-Length from the body, so it has to follow the choice between gzip and
      // plain.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
      if (wec || !keep_alive) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

HttpServer::HttpServer(std::optional<Tls> tls) : impl_(std::make_unique<Impl>(this)) {
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->ssl->native_handle(), AlpnSelect, nullptr);
    tls_ = true;
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 let the system choose; the real number is known only after the bind. It is stored
  // before the thread starts, so Url works as soon as the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ctx, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

HttpServer::~HttpServer() {
  // Called from the destroying thread; run() returns after the handler it is in, so a handler that
  // blocks delays the join.
  impl_->ctx.stop();
  impl_->thread.join();
  // Destroying the context destroys the sessions still waiting, closing their sockets.
  impl_.reset();
}

std::string HttpServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void HttpServer::Script(const std::string& path, std::vector<HttpReply> replies) {
  auto state =
      std::make_shared<std::pair<std::vector<HttpReply>, std::size_t>>(std::move(replies), 0);
  Handle(path, [state](const HttpRequestRecord&) {
    auto& [list, next] = *state;
    if (list.empty()) return HttpReply::Json("", 404);
    // The last reply repeats: a script of A and B answers A, B, B, B. The position needs no lock,
    // since handlers run on the server's one thread.
    HttpReply r = list[std::min(next, list.size() - 1)];
    ++next;
    return r;
  });
}

void HttpServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // Replaces an earlier handler for the path; a request already dispatched goes on with its own
  // copy.
  handlers_[path] = std::move(handler);
}

HttpReply HttpServer::Dispatch(const HttpRequestRecord& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded whether or not a handler exists, so requests that get 404 show up in Requests too.
    requests_.push_back(req);
    if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
  }
  cv_.notify_all();
  if (!handler) {
    HttpReply r;
    r.status = 404;
    r.body = "404 page not found\n";
    return r;
  }
  // Called on a copy with mu_ released, so a handler may itself call Handle or Requests without a
  // deadlock.
  return handler(req);
}

std::vector<HttpRequestRecord> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HttpRequestRecord> HttpServer::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<HttpRequestRecord> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool HttpServer::WaitForRequests(std::string_view path, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all requests for the path since the server started, so those that came before the call
  // count too. After a timeout the result is that of one last count.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n >= count;
  });
}

}  // namespace tunnel::testsupport
