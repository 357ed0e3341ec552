// The forwarding join over in-memory pipes: which side learns of which end, and when, for each
// way a direction can end; how each direction's end is reported; stopping from outside.
#include "internal/net/join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/async/rethrow.hpp"
#include "internal/base/async/task_group.hpp"
#include "internal/net/io_error.hpp"
#include "tests/support/pipe.hpp"

namespace tunnel::net {
namespace {

using base::RethrowBug;
using testsupport::MakePipe;
using testsupport::PipeEnd;

// The join's end of a pipe, recording what the join does to it.
class Recorder final : public DuplexStream {
 public:
  Recorder(std::shared_ptr<PipeEnd> p, std::string name, std::vector<std::string>* ops)
      : p_(std::move(p)), name_(std::move(name)), ops_(ops) {}
  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override {
    return p_->Read(buf);
  }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override {
    return p_->Write(buf);
  }
  asio::awaitable<void> CloseWrite() override {
    ops_->push_back(name_ + ".CloseWrite");
    p_->CloseWrite();
    co_return;
  }
  asio::awaitable<void> Close() override {
    ops_->push_back(name_ + ".Close");
    co_await p_->Close();
  }
  asio::awaitable<void> Abort() override {
    ops_->push_back(name_ + ".Abort");
    co_await p_->Close();
  }

 private:
  std::shared_ptr<PipeEnd> p_;
  std::string name_;
  std::vector<std::string>* ops_;
};

// Everything a peer reads until its end.
struct Collected {
  std::string data;
  base::Error end;
  bool done = false;
};

asio::awaitable<void> Collect(std::shared_ptr<PipeEnd> peer, std::shared_ptr<Collected> out) {
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await peer->Read(buf);
    out->data.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      out->end = r.err;
      out->done = true;
      co_return;
    }
  }
}

asio::awaitable<void> Send(std::shared_ptr<PipeEnd> peer, std::string text) {
  auto r = co_await peer->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_FALSE(r.err) << r.err.Message();
}

// Both pipes, the join between them and a collector on each outer end: "a peer" is what a
// joins to (the server's side for the agent), "b peer" the other (the local service).
struct Rig {
  explicit Rig(JoinOptions options = {}) {
    auto [aj, ap] = MakePipe(ctx.get_executor());
    auto [bj, bp] = MakePipe(ctx.get_executor());
    a_join = aj;
    a_peer = ap;
    b_join = bj;
    b_peer = bp;
    result = asio::co_spawn(ctx,
                            Join(std::make_shared<Recorder>(aj, "a", &ops),
                                 std::make_shared<Recorder>(bj, "b", &ops), std::move(options)),
                            asio::use_future);
    asio::co_spawn(ctx, Collect(a_peer, at_a), RethrowBug);
    asio::co_spawn(ctx, Collect(b_peer, at_b), RethrowBug);
  }
  void Settle() {
    ctx.restart();
    ctx.poll();
  }
  void SendFromA(std::string text) {
    asio::co_spawn(ctx, Send(a_peer, std::move(text)), RethrowBug);
  }
  void SendFromB(std::string text) {
    asio::co_spawn(ctx, Send(b_peer, std::move(text)), RethrowBug);
  }

  asio::io_context ctx;
  std::vector<std::string> ops;
  std::shared_ptr<PipeEnd> a_join, a_peer, b_join, b_peer;
  std::shared_ptr<Collected> at_a = std::make_shared<Collected>();  // what the a peer reads
  std::shared_ptr<Collected> at_b = std::make_shared<Collected>();  // what the b peer reads
  std::future<JoinResult> result;
};

enum class Side { kA, kB };
enum class How { kClean, kReadFails, kWriteFails };

struct Case {
  const char* name;
  Side first;  // the direction from this side ends first
  How how;
  bool b_error_closes_a_at_once;
  bool other_told_at_once;  // the side that direction wrote to learns of it right away
  bool rest_flows;          // the other direction goes on until its own clean end
  std::vector<std::string> ops;
};

base::Error Reset() {
  return FromAsio(asio::error::connection_reset);
}

TEST(Join, EndsOfEachDirection) {
  const std::vector<std::string> a_first = {"b.CloseWrite", "a.CloseWrite", "b.Close", "a.Close"};
  const std::vector<std::string> b_first = {"a.CloseWrite", "b.CloseWrite", "b.Close", "a.Close"};
  const std::vector<std::string> both_aborted_a = {"b.Abort", "a.Abort", "b.Close", "a.Close"};
  const std::vector<std::string> both_aborted_b = {"a.Abort", "b.Abort", "b.Close", "a.Close"};
  // A failure of a aborts b; b's reads then fail, and the agent leaves a open until the end.
  const std::vector<std::string> b_aborted = {"b.Abort", "b.Close", "a.Close"};
  const Case cases[] = {
      {"a ends", Side::kA, How::kClean, true, true, true, a_first},
      {"a ends, agent", Side::kA, How::kClean, false, true, true, a_first},
      {"b ends", Side::kB, How::kClean, true, true, true, b_first},
      {"b ends, agent", Side::kB, How::kClean, false, true, true, b_first},
      {"a's read fails", Side::kA, How::kReadFails, true, true, false, both_aborted_a},
      {"a's read fails, agent", Side::kA, How::kReadFails, false, true, false, b_aborted},
      {"writing to b fails", Side::kA, How::kWriteFails, true, true, false, both_aborted_a},
      {"writing to b fails, agent", Side::kA, How::kWriteFails, false, true, false, b_aborted},
      {"b's read fails", Side::kB, How::kReadFails, true, true, false, both_aborted_b},
      {"writing to a fails", Side::kB, How::kWriteFails, true, true, false, both_aborted_b},
      // The agent keeps the stream open after a failure of the local side until the server's
      // side is done as well.
      {"b's read fails, agent",
       Side::kB,
       How::kReadFails,
       false,
       false,
       true,
       {"b.CloseWrite", "b.Close", "a.Close"}},
      {"writing to a fails, agent",
       Side::kB,
       How::kWriteFails,
       false,
       false,
       true,
       {"b.CloseWrite", "b.Close", "a.Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinOptions options;
    options.b_error_closes_a_at_once = c.b_error_closes_a_at_once;
    Rig rig(options);
    rig.SendFromA("request");
    rig.SendFromB("greeting");
    rig.Settle();
    EXPECT_EQ(rig.at_b->data, "request");
    EXPECT_EQ(rig.at_a->data, "greeting");

    const bool a_first_case = c.first == Side::kA;
    auto& first_peer = a_first_case ? rig.a_peer : rig.b_peer;
    auto& first_join = a_first_case ? rig.a_join : rig.b_join;
    auto& other_join = a_first_case ? rig.b_join : rig.a_join;
    auto& told = a_first_case ? rig.at_b : rig.at_a;
    switch (c.how) {
      case How::kClean: first_peer->CloseWrite(); break;
      case How::kReadFails: first_join->FailReads(Reset()); break;
      case How::kWriteFails:
        other_join->FailWrites(Reset());
        (a_first_case ? rig.SendFromA("lost") : rig.SendFromB("lost"));
        break;
    }
    rig.Settle();
    EXPECT_EQ(told->done, c.other_told_at_once);
    if (c.rest_flows) {
      // The other direction still carries bytes.
      (a_first_case ? rig.SendFromB(" late") : rig.SendFromA(" late"));
      rig.Settle();
      EXPECT_EQ((a_first_case ? rig.at_a : rig.at_b)->data,
                a_first_case ? "greeting late" : "request late");
      (a_first_case ? rig.b_peer : rig.a_peer)->CloseWrite();
      rig.Settle();
    }

    ASSERT_EQ(rig.result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    JoinResult r = rig.result.get();
    const base::Error& first_end = a_first_case ? r.a_to_b : r.b_to_a;
    const base::Error& second_end = a_first_case ? r.b_to_a : r.a_to_b;
    EXPECT_EQ(CleanEnd(first_end), c.how == How::kClean) << first_end.Message();
    if (c.how != How::kClean) {
      EXPECT_TRUE(base::Is(first_end, Errc::kConnectionReset));
    }
    EXPECT_EQ(CleanEnd(second_end), c.rest_flows) << second_end.Message();
    EXPECT_TRUE(rig.at_a->done);
    EXPECT_TRUE(rig.at_b->done);
    EXPECT_EQ(rig.ops, c.ops);
    rig.Settle();
    EXPECT_TRUE(rig.ctx.stopped()) << "work left running";
  }
}

// A write to b that fails after b's side has ended cleanly (a visitor whose connection fails
// under the answer): b is aborted, and a as well when asked (the server resets the stream, so
// the agent stops sending into it); otherwise a is only closed at the end (the agent).
TEST(Join, FailureTowardsBAbortsAWhenAsked) {
  for (bool abort_a : {false, true}) {
    SCOPED_TRACE(abort_a ? "a aborted" : "a left open");
    JoinOptions options;
    options.a_error_aborts_a = abort_a;
    Rig rig(options);
    rig.SendFromA("answer");
    rig.b_peer->CloseWrite();
    rig.Settle();
    EXPECT_EQ(rig.at_b->data, "answer");
    EXPECT_TRUE(rig.at_a->done);  // b's clean end reached a's peer
    rig.b_join->FailWrites(Reset());
    rig.SendFromA(" lost");
    rig.Settle();
    ASSERT_EQ(rig.result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    JoinResult r = rig.result.get();
    EXPECT_TRUE(base::Is(r.a_to_b, Errc::kConnectionReset)) << r.a_to_b.Message();
    EXPECT_TRUE(CleanEnd(r.b_to_a));
    std::vector<std::string> want = {"a.CloseWrite", "b.Abort", "b.Close", "a.Close"};
    if (abort_a) want.insert(want.begin() + 2, "a.Abort");
    EXPECT_EQ(rig.ops, want);
    rig.Settle();
    EXPECT_TRUE(rig.ctx.stopped()) << "work left running";
  }
}

// Each read of up to 32 KiB is one write, bytes unchanged.
TEST(Join, OneWritePerReadOfAtMostTheBuffer) {
  asio::io_context ctx;
  auto [aj, ap] = MakePipe(ctx.get_executor());
  auto [bj, bp] = MakePipe(ctx.get_executor());
  std::vector<std::string> ops;
  auto joined = asio::co_spawn(
      ctx,
      Join(std::make_shared<Recorder>(aj, "a", &ops), std::make_shared<Recorder>(bj, "b", &ops)),
      asio::use_future);
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto got = asio::co_spawn(
      ctx,
      [](std::shared_ptr<PipeEnd> ap, std::shared_ptr<PipeEnd> bp,
         const std::string& big) -> asio::awaitable<std::vector<std::size_t>> {
        co_await Send(ap, big);
        ap->CloseWrite();
        std::vector<std::size_t> sizes;
        std::string all;
        for (;;) {
          auto [msg, err] = co_await bp->ReadMessage();
          if (err) break;
          sizes.push_back(msg.size());
          all.append(msg.begin(), msg.end());
        }
        EXPECT_TRUE(all == big);
        bp->CloseWrite();
        co_return sizes;
      }(ap, bp, big),
      asio::use_future);
  ctx.run();
  EXPECT_EQ(got.get(), (std::vector<std::size_t>{kCopyBufferSize, kCopyBufferSize, kCopyBufferSize,
                                                 100000 - 3 * kCopyBufferSize}));
  EXPECT_TRUE(CleanEnd(joined.get().a_to_b));
}

// A stop from outside aborts both sides, whatever they are waiting for; a join that starts after
// the stop ends at once.
TEST(Join, StopAbortsBothSides) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped before the join" : "stopped during the join");
    asio::io_context ctx;
    base::TaskGroup group(ctx.get_executor());
    if (stop_first) group.Stop();
    JoinOptions options;
    options.stop = group.Token();
    Rig rig(options);
    rig.Settle();
    if (!stop_first) {
      EXPECT_EQ(rig.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      group.Stop();
      rig.Settle();
    }
    ASSERT_EQ(rig.result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    JoinResult r = rig.result.get();
    EXPECT_FALSE(CleanEnd(r.a_to_b));
    EXPECT_FALSE(CleanEnd(r.b_to_a));
    EXPECT_NE(std::find(rig.ops.begin(), rig.ops.end(), "a.Abort"), rig.ops.end());
    EXPECT_NE(std::find(rig.ops.begin(), rig.ops.end(), "b.Abort"), rig.ops.end());
    EXPECT_TRUE(rig.at_a->done);
    EXPECT_TRUE(rig.at_b->done);
    rig.Settle();
    EXPECT_TRUE(rig.ctx.stopped()) << "work left running";
  }
}

}  // namespace
}  // namespace tunnel::net
