// What a peer cannot make the session hold without bound, as the peer sees it: streams beyond
// the limit are reset as they arrive, and a ping flood the peer does not read the answers to
// stops the session's reading instead of growing its memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "internal/multiplex/session.hpp"
#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using asio::awaitable;
constexpr auto kWU = FrameType::kWindowUpdate;

TEST_F(SessionTest, StreamsBeyondTheLimitAreResetAndLoggedOncePerRun) {
  Options o = FastOptions();
  o.max_incoming_streams = 2;
  Start(o);
  Run([&]() -> awaitable<void> {
    auto a = co_await OpenFromPeer(2);
    auto b = co_await OpenFromPeer(4);
    // Refused as they come, whether or not anyone accepts.
    for (std::uint32_t id : {6u, 8u, 10u}) {
      co_await SendFrame(kWU, kFlagSyn, id, 0);
      co_await Expect(Frame(kWU, kFlagRst, id, 0));
    }
    EXPECT_EQ(session_->NumStreams(), 2u);
    // The refused streams were never handed out: the next accept waits for a real one.
    Started next(ctx_.get_executor(), session_->Accept());
    co_await Settle();
    EXPECT_FALSE(next.Done());
    // One stream ends, so one more fits; the one after is refused and logged again.
    co_await SendFrame(kWU, kFlagRst, 2, 0);
    co_await SendFrame(kWU, kFlagSyn, 12, 0);
    auto [c, err] = co_await next.Result();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(c->ID(), 12u);
    co_await Expect(Frame(kWU, kFlagAck, 12, 0));
    co_await SendFrame(kWU, kFlagSyn, 14, 0);
    co_await Expect(Frame(kWU, kFlagRst, 14, 0));
    // The session goes on: the accepted stream still carries data.
    auto w = co_await b->Write(B("ok"));
    EXPECT_FALSE(w.err);
    co_await Expect(Frame(FrameType::kData, 0, 4, 2));
    co_await Expect(B("ok"));
  });
  const std::string warn = "[WARN] corvel: too many streams open (2), forcing connection reset";
  auto missing = [](int id) {
    return "[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:" +
           std::to_string(id) + " Length:0";
  };
  EXPECT_EQ(logs_, (std::vector<std::string>{warn, missing(6), missing(8), missing(10), warn,
                                             missing(14)}));
  EXPECT_EQ(session_->Err().Message(), "EOF");
}

TEST_F(SessionTest, PingFloodWhileThePeerDoesNotReadStopsReadingAndLosesNoAnswer) {
  Options o = FastOptions();
  // Nothing may time out here: the peer reads again, much later on a slow machine.
  o.connection_write_timeout = 30s;
  Start(o, {.capacity = 64});
  constexpr std::uint32_t kPings = 1000;
  Run([&]() -> awaitable<void> {
    // Parameters, not captures: the lambda is gone before its coroutine ends.
    Started flood(ctx_.get_executor(),
                  [](std::shared_ptr<testsupport::PipeEnd> peer) -> awaitable<bool> {
                    for (std::uint32_t v = 0; v < kPings; ++v) {
                      auto r = co_await peer->Write(Frame(FrameType::kPing, kFlagSyn, 0, v));
                      EXPECT_FALSE(r.err);
                    }
                    co_return true;
                  }(peer_));
    // The answers pile up unread until the session stops reading the peer's pings: the
    // peer's side of the pipe fills up while most pings are still to be sent.
    while (agent_->Buffered() < 64) co_await Settle(1);
    co_await Settle();
    EXPECT_FALSE(flood.Done());
    EXPECT_GE(agent_->Buffered(), 64u);
    // Once the peer reads, every ping is answered exactly once.
    std::vector<std::uint32_t> answers;
    while (answers.size() < kPings) {
      Bytes msg = co_await Next();
      if (msg.empty() || msg.size() % kHeaderSize != 0) {
        ADD_FAILURE() << "unexpected write of " << msg.size() << " bytes";
        co_return;
      }
      for (std::size_t off = 0; off < msg.size(); off += kHeaderSize) {
        Header h = Decode(msg.data() + off);
        EXPECT_EQ(h.type, static_cast<std::uint8_t>(FrameType::kPing));
        EXPECT_EQ(h.flags, kFlagAck);
        answers.push_back(h.length);
      }
    }
    co_await flood.Result();
    std::sort(answers.begin(), answers.end());
    for (std::uint32_t v = 0; v < kPings; ++v) EXPECT_EQ(answers[v], v);
  });
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(session_->Err().Message(), "EOF");
}

}  // namespace
}  // namespace tunnel::multiplex
