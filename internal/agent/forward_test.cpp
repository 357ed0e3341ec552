// handleStream between a real local service on loopback and an in-memory pipe standing for the
// multiplexed stream: both orders of request and answer, a failing stream, a service that is
// down.
#include "internal/agent/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/net/io_error.hpp"
#include "tests/support/pipe.hpp"

namespace tunnel::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::RethrowBug;
using testsupport::MakePipe;
using testsupport::PipeEnd;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A pipe end with a multiplexed stream's close: Close() ends only the sending side.
class StreamLike final : public base::ByteStream {
 public:
  explicit StreamLike(std::shared_ptr<PipeEnd> p) : p_(std::move(p)) {}
  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override {
    return p_->Read(buf);
  }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override {
    return p_->Write(buf);
  }
  asio::awaitable<void> Close() override {
    p_->CloseWrite();
    co_return;
  }

 private:
  std::shared_ptr<PipeEnd> p_;
};

asio::awaitable<std::string> ReadToEnd(PipeEnd& p) {
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await p.Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::Errc::kEof)) << r.err.Message();
      co_return got;
    }
  }
}

asio::awaitable<void> Send(PipeEnd& p, const std::string& text) {
  auto r =
      co_await p.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_FALSE(r.err) << r.err.Message();
}

// What the local service saw of its one connection, as it happens.
struct LocalSide {
  std::string got;
  boost::system::error_code end;
  bool done = false;
};

// Greets first (and ends its side) or answers once the request has ended; either way it
// reads until its connection ends.
asio::awaitable<void> ServeOne(tcp::acceptor& acceptor, bool greet_first,
                               std::shared_ptr<LocalSide> side) {
  auto [aec, s] = co_await acceptor.async_accept(kUse);
  if (aec) {
    side->end = aec;
    side->done = true;
    co_return;
  }
  boost::system::error_code ignored;
  if (greet_first) {
    co_await asio::async_write(s, asio::buffer(std::string("hello")), kUse);
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    side->got.append(buf, n);
    if (ec) {
      side->end = ec;
      break;
    }
  }
  side->done = true;
  if (!greet_first) {
    co_await asio::async_write(s, asio::buffer(std::string("answer")), kUse);
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Until cond holds, polled on the loop, for at most 10 s.
asio::awaitable<bool> Until(std::function<bool()> cond) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(kUse);
  }
  co_return true;
}

struct Case {
  const char* name;
  bool greet_first;   // the local service speaks and ends first
  bool stream_fails;  // the stream's reads fail after the request instead of ending
  std::string expect_at_stream;
  boost::system::error_code expect_local_end;
};

TEST(HandleStream, BothOrdersAndAFailingStream) {
  const Case cases[] = {
      {"request, then answer", false, false, "answer", asio::error::eof},
      {"greeting first, then request", true, false, "hello", asio::error::eof},
      // A stream that fails (the server reset it) is no complete request: the local service
      // sees its connection reset, never a clean end, and the stream ends without its answer.
      {"stream fails after the request", false, true, "", asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto [agent_end, server_end] = MakePipe(ctx.get_executor());
    auto local = std::make_shared<LocalSide>();
    asio::co_spawn(ctx, ServeOne(acceptor, c.greet_first, local), RethrowBug);
    auto forwarded = asio::co_spawn(
        ctx, handleStream(std::make_shared<StreamLike>(agent_end), addr), asio::use_future);
    auto server = asio::co_spawn(
        ctx,
        // Parameters, not captures: the coroutine outlives this statement's closure object.
        [](const Case& c, std::shared_ptr<PipeEnd> agent_end, std::shared_ptr<PipeEnd> server_end,
           std::shared_ptr<LocalSide> local) -> asio::awaitable<std::string> {
          std::string got;
          // The greeting and its end arrive while the request has not even been sent.
          if (c.greet_first) got = co_await ReadToEnd(*server_end);
          co_await Send(*server_end, "request");
          if (c.stream_fails) {
            // Once the service holds the request, so that only its end is in question.
            EXPECT_TRUE(co_await Until([&] { return local->got == "request"; }));
            agent_end->FailReads(net::FromAsio(asio::error::connection_reset));
          } else {
            server_end->CloseWrite();
          }
          if (!c.greet_first) got = co_await ReadToEnd(*server_end);
          co_return got;
        }(c, agent_end, server_end, local),
        asio::use_future);
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_EQ(forwarded.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(server.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(local->done);
    EXPECT_EQ(server.get(), c.expect_at_stream);
    EXPECT_EQ(local->got, "request");
    EXPECT_EQ(local->end, c.expect_local_end) << local->end.message();
    EXPECT_TRUE(ctx.stopped()) << "work left running";
  }
}

// A local service that is down: one log line with the dial's error, and the stream is ended.
TEST(HandleStream, LocalRefusedEndsTheStream) {
  std::uint16_t dead_port;
  {
    asio::io_context c;
    tcp::acceptor a(c, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  std::string log;
  base::SetLogSink([&log](std::string_view line) { log.append(line); });
  asio::io_context ctx;
  auto [agent_end, server_end] = MakePipe(ctx.get_executor());
  asio::co_spawn(ctx, handleStream(std::make_shared<StreamLike>(agent_end), dead), RethrowBug);
  auto got = asio::co_spawn(ctx, ReadToEnd(*server_end), asio::use_future);
  ctx.run_for(std::chrono::seconds(10));
  base::SetLogSink({});
  ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(got.get(), "");
  EXPECT_NE(log.find("Failed to dial local service: dial tcp " + dead +
                     ": connect: connection refused\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(ctx.stopped());
}

}  // namespace
}  // namespace tunnel::agent
