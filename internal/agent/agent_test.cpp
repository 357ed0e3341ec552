// A tunnel attempt stopped from outside, against the development server on loopback: the
// attempt ends and so do its forwarding tasks, even one whose local service and visitor are
// both waiting.
#include "internal/agent/agent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "internal/server/server.hpp"

namespace tunnel::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Polls cond on the loop until it holds or the limit passes.
asio::awaitable<bool> Until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(5ms);
    co_await timer.async_wait(kUse);
  }
  co_return true;
}

// How an attempt with one exchange in flight ends: stopped by its owner, or its session ended
// by the server.
enum class Ending { kStop, kServerDropsSession };

void ExchangeCutShort(Ending ending) {
  server::Options so;
  so.tokens = {"agent-test-token"};
  so.route_by_host = false;
  server::ThreadedServer server(so);

  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  Config cfg;
  cfg.server_addr = "127.0.0.1:" + std::to_string(server.control_port());
  cfg.local_addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  cfg.subdomain = "app";
  cfg.auth_token = "agent-test-token";
  Options opts;
  opts.proxy = net::ProxyConfig::FromValues("", "", "", false);
  Tunnel tunnel(ctx.get_executor(), cfg, opts);
  auto run = asio::co_spawn(ctx, tunnel.Run(), asio::use_future);

  // The local service keeps its connection open and reads until it ends.
  std::string local_got;
  boost::system::error_code local_end;
  bool local_done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [aec, s] = co_await acceptor.async_accept(kUse);
        if (aec) co_return;
        char buf[1024];
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
          local_got.append(buf, n);
          if (ec) {
            local_end = ec;
            break;
          }
        }
        local_done = true;
      },
      asio::detached);

  auto script = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await tunnel.Established().Wait(std::chrono::steady_clock::now() + 10s));
        EXPECT_TRUE(co_await Until([&] { return server.server().AgentCount() == 1; }));
        // A visitor that sends and then waits for an answer that never comes.
        tcp::socket visitor(co_await asio::this_coro::executor);
        auto [cec] = co_await visitor.async_connect(
            {asio::ip::make_address("127.0.0.1"), server.public_port()}, kUse);
        EXPECT_FALSE(cec) << cec.message();
        co_await asio::async_write(visitor, asio::buffer(std::string("ping")), kUse);
        EXPECT_TRUE(co_await Until([&] { return local_got == "ping"; }));
        EXPECT_EQ(tunnel.Forwarding().Count(), 1u);

        if (ending == Ending::kStop) {
          tunnel.Stop();
        } else {
          server.RunOnServer([](server::Server& s) { s.DisconnectAgents(false); });
        }
        EXPECT_TRUE(co_await Until([&] { return tunnel.Forwarding().Count() == 0 && local_done; }));
        // The local service learns that the exchange was cut short, not that it is complete.
        EXPECT_EQ(local_end, asio::error::connection_reset) << local_end.message();
      },
      asio::use_future);
  ctx.run_for(30s);
  ASSERT_EQ(script.wait_for(0s), std::future_status::ready);
  script.get();
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
  base::Error err = run.get();
  if (ending == Ending::kStop) {
    EXPECT_EQ(err.Message(), "session accept failed: session shutdown");
  } else {
    EXPECT_EQ(err.Message().rfind("session accept failed: ", 0), 0u) << err.Message();
  }
}

TEST(Tunnel, StopEndsTheAttemptAndItsForwarding) {
  ExchangeCutShort(Ending::kStop);
}

// The local service here never closes its side, so before the mend its forwarding task (and the
// session's transport and buffers, which the stream kept) waited on it for ever.
TEST(Tunnel, SessionEndEndsItsForwardingAndAbortsTheLocalConnection) {
  ExchangeCutShort(Ending::kServerDropsSession);
}

// Stopped before it runs, an attempt does not even dial.
TEST(Tunnel, StoppedBeforeRunDoesNotDial) {
  asio::io_context ctx;
  Config cfg;
  cfg.server_addr = "127.0.0.1:1";
  Tunnel tunnel(ctx.get_executor(), cfg);
  tunnel.Stop();
  auto run = asio::co_spawn(ctx, tunnel.Run(), asio::use_future);
  ctx.run_for(10s);
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(run.get().Message(), "tunnel stopped");
}

}  // namespace
}  // namespace tunnel::agent
