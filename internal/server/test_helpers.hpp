// Shared pieces of the development server's tests: the program's own tunnel attempt as the
// agent, loopback services on threads of their own, and small HTTP exchanges with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/agent/agent.hpp"
#include "internal/base/async/event.hpp"
#include "internal/multiplex/session.hpp"
#include "internal/net/proxy.hpp"
#include "internal/websocket/websocket.hpp"
#include "tests/support/http_answer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_service.hpp"
#include "tests/support/run.hpp"

namespace tunnel::server::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Runs one coroutine on a fresh io_context on the calling thread, for at most limit.
template <class T>
T RunFor(asio::awaitable<T> aw, std::chrono::steady_clock::duration limit = 30s) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run_for(limit);
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    ctx.stop();
    if constexpr (!std::is_void_v<T>)
      return T{};
    else
      return;
  }
  return fut.get();
}

// An io_context on a thread of its own that keeps running until destroyed.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }
  // Runs aw on the loop and waits for its result.
  template <class T>
  T Run(asio::awaitable<T> aw) {
    return asio::co_spawn(ctx_, std::move(aw), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A loopback TCP service; each accepted connection runs serve on the service's own thread.
using Service = testsupport::LoopbackService;

// The program's own tunnel attempt (agent::Tunnel), on a thread of its own.
class TestAgent {
 public:
  // url is the control URL ("ws://127.0.0.1:1234/_control"); proxies of the environment are
  // ignored.
  TestAgent(std::string url, std::string subdomain, std::string token, std::string local,
            multiplex::Options mux = {}) {
    cfg_.server_addr = std::move(url);
    if (cfg_.server_addr.ends_with("/_control")) {
      cfg_.server_addr.resize(cfg_.server_addr.size() - std::string_view("/_control").size());
    }
    cfg_.subdomain = std::move(subdomain);
    cfg_.auth_token = std::move(token);
    cfg_.local_addr = std::move(local);
    opts_.mux = mux;
    opts_.proxy = net::ProxyConfig::FromValues("", "", "", false);
  }
  ~TestAgent() { Stop(); }

  // Starts a tunnel attempt and waits until it is established (no error) or has ended: then
  // the error it ended with, as the dial or the session reported it (without the attempt's
  // own context, "failed to dial server: ...").
  base::Error Connect() {
    Stop();
    return loop_.Run(ConnectImpl());
  }
  // Stops the attempt as a failing agent would end it, and waits until it and its forwarding
  // tasks are over.
  void Stop() {
    if (!tunnel_) return;
    // On the loop's thread, down to the last reference: the session is single-threaded.
    base::Error err = loop_.Run([this]() -> asio::awaitable<base::Error> {
      tunnel_->Stop();
      co_await ended_->Wait();
      co_await tunnel_->Forwarding().Wait();
      tunnel_.reset();
      co_return base::Error();
    }());
    (void)err;
  }

 private:
  asio::awaitable<base::Error> ConnectImpl() {
    auto ex = co_await asio::this_coro::executor;
    tunnel_ = std::make_shared<agent::Tunnel>(ex, cfg_, opts_);
    ended_ = std::make_shared<base::Event>(ex);
    auto result = std::make_shared<base::Error>();
    asio::co_spawn(
        ex,
        [tunnel = tunnel_, ended = ended_, result]() -> asio::awaitable<void> {
          *result = co_await tunnel->Run();
          ended->Set();
          tunnel->Established().Set();  // wakes a Connect still waiting
        },
        testsupport::Rethrow);
    co_await tunnel_->Established().Wait();
    if (!ended_->IsSet()) co_return base::Error();
    tunnel_.reset();
    const base::Error* cause = result->Cause();
    co_return cause != nullptr ? *cause : *result;
  }

  agent::Config cfg_;
  agent::Options opts_;
  std::shared_ptr<agent::Tunnel> tunnel_;
  std::shared_ptr<base::Event> ended_;
  Loop loop_;
};

// Everything the peer sends until it ends the connection (or an error).
inline asio::awaitable<std::string> ReadAll(tcp::socket& s) {
  std::string got;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

// The same, with the error that ended the reading (eof for a clean end).
inline asio::awaitable<std::pair<std::string, boost::system::error_code>> ReadAllWithEnd(
    tcp::socket& s) {
  std::string got;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    got.append(buf, n);
    if (ec) co_return std::pair{got, ec};
  }
}

// Connects, sends request (and half-closes when asked), and returns all that comes back.
inline asio::awaitable<std::string> Exchange(std::uint16_t port, std::string request,
                                             bool half_close = false) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  if (cec) co_return "connect: " + cec.message();
  auto [wec, n] = co_await asio::async_write(s, asio::buffer(request), kUse);
  if (wec) co_return "write: " + wec.message();
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  co_return co_await ReadAll(s);
}

// The same over TLS, trusting ca_file and expecting a certificate for "localhost". Also returns
// the error that ended the reading: eof after the server's close_notify, stream_truncated when
// the connection ended without one.
inline asio::awaitable<std::pair<std::string, boost::system::error_code>> TlsExchange(
    std::uint16_t port, std::string ca_file, std::string request) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> s(co_await asio::this_coro::executor, ctx);
  s.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  auto [cec] =
      co_await s.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  if (cec) co_return std::pair{std::string(), cec};
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kUse);
  if (hec) co_return std::pair{std::string(), hec};
  auto [wec, n] = co_await asio::async_write(s, asio::buffer(request), kUse);
  if (wec) co_return std::pair{std::string(), wec};
  std::string got;
  char buf[16384];
  for (;;) {
    auto [ec, rn] = co_await s.async_read_some(asio::buffer(buf), kUse);
    got.append(buf, rn);
    if (ec) co_return std::pair{got, ec};
  }
}

// A local service that writes a fixed text and ends its side, then waits for the visitor's end.
inline Service::Handler Say(std::string text) {
  return [text](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(text), kUse);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_await ReadAll(s);
  };
}

using testsupport::HttpAnswer;
using testsupport::ParseAnswer;

inline HttpAnswer Request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& extra_headers = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra_headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return ParseAnswer(RunFor(Exchange(port, req)));
}

using testsupport::LogCapture;
using testsupport::WaitUntil;

}  // namespace tunnel::server::testing
