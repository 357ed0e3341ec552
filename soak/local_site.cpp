/*
 * Serves HTTP and WebSocket echo on loopback with blocking calls. One thread accepts, and each
 * connection gets a detached thread that runs Serve until the peer leaves, an error occurs or
 * keep-alive ends; an upgrade request hands the socket to Echo for good. The threads share Impl
 * through a shared_ptr, so it can outlive the LocalSite that made it. The destructor sets the stop
 * flag, wakes and joins the accepting thread, then waits a limited time for the connections.
 */
#include "soak/local_site.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

namespace tunnel::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::string PatternBody(std::uint64_t n) {
  std::string body(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) body[i] = PatternByte(i);
  return body;
}

// std::stoull stops at the first non-digit, so "/bytes/100?x" gives 100. Text without a number, or
// one too large, throws and becomes 0, an empty body.
std::uint64_t SizeAfter(const std::string& target, const std::string& prefix) {
  try {
    return std::stoull(target.substr(prefix.size()));
  } catch (...) {
    return 0;
  }
}

void Echo(tcp::socket socket, http::request<http::string_body> req) {
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  boost::system::error_code ec;
  // The upgrade request has already been read from the socket, so it is passed in rather than read
  // again.
  ws.accept(req, ec);
  if (ec) return;
  beast::flat_buffer buf;
  for (;;) {
    ws.read(buf, ec);
    if (ec) return;
    ws.binary(ws.got_binary());
    ws.write(buf.data(), ec);
    if (ec) return;
    // Without this the next read would append to the old message and echo both.
    buf.consume(buf.size());
  }
}

}  // namespace

struct LocalSite::Impl {
  asio::io_context ctx;
  // ctx must be declared before the acceptor that is built on it. Port 0 lets the kernel choose,
  // and the port is bound once the constructor returns.
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};

  void Serve(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Kept across requests, since a read may already have fetched the start of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buf, req, ec);
      if (ec) break;
      ++requests;
      const std::string target(req.target());
      if (beast::websocket::is_upgrade(req)) {
        Echo(std::move(socket), std::move(req));
        // The socket has been moved away, so this must not reach the shutdown below.
        return;
      }
      if (target.rfind("/slow/", 0) == 0) {
        std::uint64_t n = SizeAfter(target, "/slow/");
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        std::string body = PatternBody(n);
        // A body of 40000 bytes goes out as 16384, 16384 and 7232.
        for (std::uint64_t off = 0; off < n && !ec && !stopping; off += 16384) {
          asio::write(socket,
                      asio::buffer(body.data() + off, std::min<std::uint64_t>(16384, n - off)), ec);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ec) break;
        continue;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = target.rfind("/bytes/", 0) == 0 ? PatternBody(SizeAfter(target, "/bytes/"))
                                                   : PatternBody(1024);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
};

LocalSite::LocalSite() : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([impl = impl_] {
    for (;;) {
      tcp::socket s(impl->ctx);
      boost::system::error_code ec;
      impl->acceptor.accept(s, ec);
      if (ec || impl->stopping) return;
      // Counted before the thread starts, so the destructor cannot see zero while a connection is
      // about to be served.
      ++impl->live;
      std::thread([impl, s = std::move(s)]() mutable {
        impl->Serve(std::move(s));
        --impl->live;
      }).detach();
    }
  });
}

LocalSite::~LocalSite() {
  // Set before the listener is shut down, which makes the blocked accept return so the join can
  // finish.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
  // Connection threads hold the state; they end as their peers (the agent) go away.
  for (int i = 0; i < 500 && impl_->live > 0; ++i) {
    // 500 rounds of 10 ms: at most about 5 s of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::uint16_t LocalSite::port() const {
  return impl_->acceptor.local_endpoint().port();
}
std::uint64_t LocalSite::Requests() const {
  return impl_->requests;
}

}  // namespace tunnel::soak
