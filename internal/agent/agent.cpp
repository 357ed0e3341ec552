#include "internal/agent/agent.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/agent/forward.hpp"
#include "internal/base/log.hpp"
#include "internal/multiplex/session.hpp"
#include "internal/websocket/websocket.hpp"

namespace tunnel::agent {

namespace asio = boost::asio;

boost::asio::awaitable<base::Error> Start(Config cfg) {
  auto ex = co_await asio::this_coro::executor;

  websocket::DialOptions dial;
  dial.url = websocket::ControlURL(cfg.ServerAddr);
  dial.subdomain = cfg.Subdomain;
  dial.token = cfg.AuthToken;
  base::Log("Connecting to " + dial.url + "...");

  auto [conn, dial_err] = co_await websocket::Dial(ex, std::move(dial));
  if (dial_err) co_return base::Error::Wrap("failed to dial server", std::move(dial_err));

  // From here on every way out closes the control connection, after the error is built. The
  // session may already be closing it; then this close only waits for that one to finish.
  auto finish = [conn](base::Error err) -> asio::awaitable<base::Error> {
    co_await conn->Close(1011, "closing");
    co_return err;
  };

  auto [session, session_err] = multiplex::Session::Client(ex, conn->ByteStreamView());
  if (session_err) {
    co_return co_await finish(
        base::Error::Wrap("failed to create corvel session", std::move(session_err)));
  }

  base::Log("Tunnel established! Requests to " + cfg.Subdomain + " will be forwarded to " +
            cfg.LocalAddr);

  for (;;) {
    auto [stream, accept_err] = co_await session->Accept();
    if (accept_err) {
      co_return co_await finish(
          base::Error::Wrap("session accept failed", std::move(accept_err)));
    }
    // Forwarding tasks are neither tracked nor awaited: each owns its stream and may outlive
    // this attempt. handleStream reports its own failures, so nothing comes back here.
    asio::co_spawn(ex, handleStream(std::move(stream), cfg.LocalAddr),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
}

}  // namespace tunnel::agent
