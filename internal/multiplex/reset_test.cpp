// Our own reset of a stream as the peer sees it: one RST on the wire, then reads and writes
// that fail as reset, waiters woken, and the rest of the session untouched.
#include <gtest/gtest.h>

#include "internal/multiplex/session.hpp"
#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using asio::awaitable;
constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kData = FrameType::kData;

TEST_F(SessionTest, ResetSendsRstAndFailsTheStreamAtOnce) {
  Start();
  Run([&]() -> awaitable<void> {
    auto a = co_await OpenFromPeer(2);
    auto b = co_await OpenFromPeer(4);
    // A reader waiting for data and a writer waiting for window are both woken by the reset.
    Started reading(ctx_.get_executor(), a->Read(buf8_));
    const Bytes big = Pattern(kInitialStreamWindow + 10);
    Started writing(ctx_.get_executor(), a->Write(big));
    co_await Expect(Frame(kData, 0, 2, kInitialStreamWindow));
    co_await Expect(Bytes(big.begin(), big.begin() + kInitialStreamWindow));
    co_await Settle();
    EXPECT_FALSE(reading.Done());
    EXPECT_FALSE(writing.Done());

    co_await a->Reset();
    co_await Expect(Hex("00 01 00 08 00 00 00 02 00 00 00 00"));
    auto r = co_await reading.Result();
    EXPECT_EQ(r.err.Message(), "connection reset");
    auto w = co_await writing.Result();
    EXPECT_EQ(w.n, kInitialStreamWindow);
    EXPECT_EQ(w.err.Message(), "connection reset");
    EXPECT_EQ(a->State(), StreamState::kReset);
    EXPECT_FALSE(a->PeerFinished());
    EXPECT_EQ(session_->NumStreams(), 1u);

    // A second reset, a close and a write after it put nothing on the wire.
    co_await a->Reset();
    co_await a->Close();
    EXPECT_EQ((co_await a->Write(B("x"))).err.Message(), "connection reset");
    co_await Settle();
    EXPECT_EQ(peer_->Buffered(), 0u);

    // What the peer had already sent for it is dropped; the other stream carries on.
    co_await Send(Concat(Frame(kData, 0, 2, 3), B("abc")));
    co_await Send(Concat(Frame(kData, kFlagFin, 4, 2), B("hi")));
    auto [got, end] = co_await ReadAll(*b, 8);
    EXPECT_EQ(got, B("hi"));
    EXPECT_TRUE(base::Is(end, base::Errc::kEof));
    EXPECT_TRUE(b->PeerFinished());
    co_await b->Reset();
    co_await Expect(Hex("00 01 00 08 00 00 00 04 00 00 00 00"));
    EXPECT_EQ(session_->NumStreams(), 0u);
    EXPECT_FALSE(session_->IsClosed());
  });
  EXPECT_TRUE(Logged("[WARN] corvel: Discarding data for stream: 2"));
}

// Once the session has ended there is nobody to tell: the reset returns at once and sends
// nothing, and the stream's reads still say it was cut short by the session's end.
TEST_F(SessionTest, ResetAfterTheSessionEndedDoesNothing) {
  Start();
  Run([&]() -> awaitable<void> {
    auto a = co_await OpenFromPeer(2);
    co_await Send(Concat(Frame(kData, 0, 2, 3), B("abc")));
    peer_->CloseWrite();
    co_await session_->Wait();
    co_await a->Reset();
    EXPECT_EQ(a->State(), StreamState::kClosed);
    EXPECT_TRUE(a->EndedWithSession());
    EXPECT_FALSE(a->PeerFinished());
    auto [got, end] = co_await ReadAll(*a, 8);
    EXPECT_EQ(got, B("abc"));
    EXPECT_TRUE(base::Is(end, base::Errc::kEof));
    EXPECT_EQ(peer_->Buffered(), 0u);
  });
}

}  // namespace
}  // namespace tunnel::multiplex
