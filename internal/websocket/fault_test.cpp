// Every I/O error path of an open connection: a realistic exchange (messages both ways, one of
// them fragmented around a ping that must be answered, then the close handshake) runs over an
// in-memory transport whose agent end fails its Nth operation, or breaks after N bytes, for
// N = 1, 2, ... until the exchange completes untouched. Each broken run must report the
// injected error from the operation that met it, and leave nothing running.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/websocket/conn.hpp"
#include "internal/websocket/test_peer.hpp"
#include "tests/support/mem_transport.hpp"
#include "tests/support/run.hpp"

namespace tunnel::websocket {
namespace {

using namespace wstest;
using Bytes = std::vector<std::uint8_t>;

const std::string kHello = "hello from the agent";
const std::string kReplyA = "first half of the reply, ";
const std::string kReplyB = "and the second half";

// The server's side: expects the agent's frames and answers them; stops quietly once the
// connection breaks (the test judges by what the agent reports).
asio::awaitable<void> Server(std::shared_ptr<RawPeer> peer) {
  do {
    auto hello = co_await peer->ReadFrame();
    if (!hello) break;
    EXPECT_EQ(hello->b0, 0x82);
    EXPECT_EQ(hello->payload, kHello);
    // The reply in two fragments with a ping between them.
    if (!co_await peer->Send(Frame(0x02, kReplyA) + Frame(0x89, "ping") + Frame(0x80, kReplyB)))
      break;
    auto pong = co_await peer->ReadFrame();
    if (!pong) break;
    EXPECT_EQ(pong->b0, 0x8A);
    EXPECT_EQ(pong->payload, "ping");
    auto close = co_await peer->ReadFrame();
    if (!close) break;
    EXPECT_EQ(close->b0, 0x88);
    if (!co_await peer->Send(Frame(0x88, close->payload))) break;
  } while (false);
  co_await peer->WaitEof(10000ms);
  peer->Close();
}

// The agent's side; the first error it meets, or none when the exchange went through.
asio::awaitable<base::Error> Agent(std::shared_ptr<Conn> conn) {
  auto view = conn->ByteStreamView();
  Bytes hello(kHello.begin(), kHello.end());
  if (auto r = co_await view->Write(hello); r.err) co_return r.err;
  std::string got;
  Bytes buf(16);
  while (got.size() < kReplyA.size() + kReplyB.size()) {
    auto r = co_await view->Read(buf);
    if (r.err) co_return r.err;
    got.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
  EXPECT_EQ(got, kReplyA + kReplyB);
  co_return co_await conn->Close(1000, "done");
}

struct RunResult {
  bool triggered = false;
  base::Error err;
};

RunResult RunOnce(const testsupport::FaultPlan& plan) {
  asio::io_context ctx;
  // Short reads: frame headers, payloads and control frames arrive in pieces, so the reader's
  // every refill is an operation the fault can hit.
  testsupport::PipeOptions pipe;
  pipe.max_read = 5;
  auto [agent_end, server_end] = testsupport::MakeTransportPair(ctx.get_executor(), pipe);
  agent_end->End().InjectFaults(plan);
  ConnOptions opts;  // the defaults: no time limit is meant to fire here
  auto conn = Conn::Make(ctx.get_executor(), agent_end, {}, opts);
  auto peer = std::make_shared<RawPeer>(ctx.get_executor(), server_end);
  auto server_done = asio::co_spawn(ctx, Server(peer), asio::use_future);
  auto agent_done = asio::co_spawn(ctx, Agent(conn), asio::use_future);
  RunResult out;
  out.err = testsupport::RunUntilReady(ctx, agent_done, 20s);
  // The connection is finished with, as a user would be after an error.
  RunCo(ctx, conn->ByteStreamView()->Close());
  testsupport::RunUntilReady(ctx, server_done, 20s);
  out.triggered = agent_end->End().FaultTriggered();
  EXPECT_TRUE(conn->IsClosed());
  conn.reset();
  testsupport::ExpectNothingLeftRunning(ctx);
  return out;
}

int LoopOverN(const std::function<testsupport::FaultPlan(std::size_t)>& make) {
  constexpr std::size_t kMaxRuns = 5000;
  for (std::size_t n = 1; n < kMaxRuns; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    RunResult r = RunOnce(make(n));
    if (!r.triggered) {
      EXPECT_FALSE(r.err) << "no fault, yet: " << r.err.Message();
      return static_cast<int>(n - 1);
    }
    EXPECT_TRUE(base::Is(r.err, testsupport::InjectedFaultKind()))
        << "reported instead: " << r.err.Message();
    if (::testing::Test::HasFailure()) return -1;
  }
  ADD_FAILURE() << "the fault still fired after " << kMaxRuns << " runs";
  return -1;
}

TEST(ConnFaultTest, EveryFailedOperationIsReportedAsItself) {
  int broken = LoopOverN([](std::size_t n) {
    testsupport::FaultPlan p;
    p.fail_op = n;
    return p;
  });
  EXPECT_GT(broken, 10);
}

TEST(ConnFaultTest, ACutAtEveryByteIsReportedAsItself) {
  int broken = LoopOverN([](std::size_t n) {
    testsupport::FaultPlan p;
    p.cut_after = n - 1;
    return p;
  });
  EXPECT_GT(broken, 50);
}

}  // namespace
}  // namespace tunnel::websocket
