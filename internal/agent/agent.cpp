#include "internal/agent/agent.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "internal/agent/forward.hpp"
#include "internal/base/log.hpp"
#include "internal/websocket/websocket.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation here and warns
// (release builds only); the frame's own operator new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tunnel::agent {

namespace asio = boost::asio;

namespace {
// Every way out of an attempt after the dial closes the control connection, after the error
// is built. The session may already be closing it; then this close only waits for that one.
asio::awaitable<base::Error> Finish(std::shared_ptr<websocket::Conn> conn, base::Error err) {
  co_await conn->Close(1011, "closing");
  co_return err;
}

base::Error Stopped() {
  return base::Error("tunnel stopped");
}
}  // namespace

Tunnel::Tunnel(asio::any_io_executor ex, Config cfg, Options opts)
    : ex_(ex), cfg_(std::move(cfg)), opts_(std::move(opts)), established_(ex), forwarding_(ex) {}

void Tunnel::Stop() {
  stopped_ = true;
  if (session_) session_->Close();
  forwarding_.Stop();
}

asio::awaitable<base::Error> Tunnel::Run() {
  if (stopped_) co_return Stopped();
  websocket::DialOptions dial;
  dial.url = websocket::ControlURL(cfg_.server_addr);
  dial.subdomain = cfg_.subdomain;
  dial.token = cfg_.auth_token;
  dial.proxy = opts_.proxy;
  base::Log("Connecting to " + dial.url + "...");

  auto dialed = co_await websocket::Dial(ex_, std::move(dial));
  std::shared_ptr<websocket::Conn> conn = std::move(dialed.first);
  if (dialed.second) co_return base::Error::Wrap("failed to dial server", dialed.second);
  if (stopped_) co_return co_await Finish(conn, Stopped());

  auto [session, session_err] = multiplex::Session::Client(ex_, conn->ByteStreamView(), opts_.mux);
  if (session_err) {
    co_return co_await Finish(
        conn, base::Error::Wrap("failed to create corvel session", std::move(session_err)));
  }
  session_ = session;

  base::Log("Tunnel established! Requests to " + cfg_.subdomain + " will be forwarded to " +
            cfg_.local_addr);
  established_.Set();

  for (;;) {
    auto [stream, accept_err] = co_await session->Accept();
    if (accept_err) {
      // The session is gone, so none of its streams can carry another byte: end their
      // forwarding now instead of leaving each to a local service that may never close its
      // side (a long poll, an event stream). Their local connections are aborted, which also
      // tells the service that the exchange did not complete.
      forwarding_.Stop();
      co_return co_await Finish(conn,
                                base::Error::Wrap("session accept failed", std::move(accept_err)));
    }
    // Forwarding tasks belong to the attempt but are not awaited by it: each owns its stream
    // and ends on its own, or when the session ends. handleStream reports its own failures, so
    // nothing comes back here.
    forwarding_.Spawn(handleStream(std::move(stream), cfg_.local_addr, forwarding_.Token()));
  }
}

asio::awaitable<base::Error> Start(Config cfg) {
  Tunnel tunnel(co_await asio::this_coro::executor, std::move(cfg));
  co_return co_await tunnel.Run();
}

}  // namespace tunnel::agent
