// Flow control as the peer sees it: receive window, window increments after reads, writes cut
// to the send window, and how a Data frame's payload meets the flags it carries.
#include <gtest/gtest.h>

#include "internal/multiplex/session.hpp"
#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using asio::awaitable;
constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kData = FrameType::kData;

Bytes DataFrame(std::uint32_t id, const Bytes& payload, std::uint16_t flags = 0) {
  return Concat(Frame(kData, flags, id, static_cast<std::uint32_t>(payload.size())), payload);
}

// Reads exactly n bytes in reads of at most chunk bytes.
awaitable<Bytes> ReadExactly(Stream& s, std::size_t n, std::size_t chunk) {
  Bytes out;
  Bytes buf(chunk);
  while (out.size() < n) {
    auto r = co_await s.Read(std::span(buf).first(std::min(chunk, n - out.size())));
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  co_return out;
}

TEST_F(SessionTest, FullReceiveWindowIsBufferedAndOneByteMoreEndsTheSession) {
  Start();
  std::shared_ptr<Stream> s;
  Bytes sent = Pattern(kInitialStreamWindow, 3);
  Run([&]() -> awaitable<void> {
    s = co_await OpenFromPeer(2);
    // Nobody reads: the whole window is buffered in several frames.
    for (std::size_t off = 0; off < sent.size(); off += 65536) {
      co_await Send(DataFrame(2, Bytes(sent.begin() + static_cast<std::ptrdiff_t>(off),
                                       sent.begin() + static_cast<std::ptrdiff_t>(off + 65536))));
    }
    co_await Send(DataFrame(2, B("x"), kFlagFin));
    co_await Expect(Hex("00 03 00 00 00 00 00 00 00 00 00 01"));
    co_await session_->Wait();
    // What was buffered is still delivered whole, then end-of-stream.
    auto [data, err] = co_await ReadAll(*s, 32768);
    EXPECT_EQ(data, sent);
    EXPECT_TRUE(base::Is(err, base::Errc::kEof));
  });
  EXPECT_EQ(session_->Err().Message(), "recv window exceeded");
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "[ERR] corvel: receive window exceeded (stream: 2, remain: 0, recv: 1)"}));
  // No increment went out: the peer got the acknowledgement and the Go Away only.
  EXPECT_EQ(peer_->Buffered(), 0u);
}

TEST_F(SessionTest, IncrementOnlyOnceHalfTheWindowHasBeenRead) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    Bytes first = Pattern(100000, 1), second = Pattern(40000, 2);
    co_await Send(DataFrame(2, first));
    EXPECT_EQ(co_await ReadExactly(*s, first.size(), 1 << 20), first);
    co_await Settle();
    EXPECT_EQ(peer_->Buffered(), 0u);
    co_await Send(DataFrame(2, second));
    EXPECT_EQ(co_await ReadExactly(*s, second.size(), 1 << 20), second);
    // The read returned only once its increment was written.
    EXPECT_EQ(peer_->Buffered(), 12u);
    co_await Expect(Frame(kWU, 0, 2, 140000));
  });
}

TEST_F(SessionTest, ReadsOf32KiBReturnWindowEveryFourthRead) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    Bytes all = Pattern(12 * 32768, 5);
    // One big frame and then smaller ones: reads do not care how the data was framed.
    co_await Send(DataFrame(2, Bytes(all.begin(), all.begin() + 131072)));
    co_await Send(DataFrame(2, Bytes(all.begin() + 131072, all.begin() + 262144)));
    Bytes got;
    for (int i = 1; i <= 12; ++i) {
      Bytes piece = co_await ReadExactly(*s, 32768, 32768);
      got.insert(got.end(), piece.begin(), piece.end());
      if (i % 4 == 0) {
        EXPECT_EQ(peer_->Buffered(), 12u) << "read " << i;
        co_await Expect(Frame(kWU, 0, 2, 131072));
        // The window is open again: the peer sends the next 131072 bytes.
        if (i < 12) {
          std::size_t off = 262144 + static_cast<std::size_t>(i / 4 - 1) * 131072;
          if (off < all.size()) {
            co_await Send(
                DataFrame(2, Bytes(all.begin() + static_cast<std::ptrdiff_t>(off),
                                   all.begin() + static_cast<std::ptrdiff_t>(off + 131072))));
          }
        }
      } else {
        EXPECT_EQ(peer_->Buffered(), 0u) << "read " << i;
      }
    }
    EXPECT_EQ(got, all);
  });
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionTest, WriteIsCutToTheSendWindowAndWaitsForUpdates) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    Bytes data = Pattern(300000, 9);
    Started write(ctx_.get_executor(), s->Write(data));
    co_await Expect(Frame(kData, 0, 2, 262144));
    co_await Expect(Bytes(data.begin(), data.begin() + 262144));
    // The window is used up: the write waits, without time limit (several write time-outs).
    co_await Sleep(700ms);
    EXPECT_EQ(peer_->Buffered(), 0u);
    co_await SendFrame(kWU, 0, 2, 131072);
    co_await Expect(Frame(kData, 0, 2, 37856));
    co_await Expect(Bytes(data.begin() + 262144, data.end()));
    auto r = co_await write.Result();
    EXPECT_EQ(r.n, 300000u);
    EXPECT_FALSE(r.err);
  });
}

TEST_F(SessionTest, WindowUpdateCarryingSynAddsToTheInitialWindow) {
  Start();
  Run([&]() -> awaitable<void> {
    co_await SendFrame(kWU, kFlagSyn, 2, 1000);
    auto s = co_await AcceptOk();
    co_await Expect(Frame(kWU, kFlagAck, 2, 0));
    Bytes data = Pattern(263144 + 10, 4);
    Started write(ctx_.get_executor(), s->Write(data));
    co_await Expect(Frame(kData, 0, 2, 263144));
    co_await Expect(Bytes(data.begin(), data.begin() + 263144));
    co_await Settle();
    EXPECT_EQ(peer_->Buffered(), 0u);
    co_await SendFrame(kWU, 0, 2, 10);
    co_await Expect(Frame(kData, 0, 2, 10));
    co_await Expect(Bytes(data.begin() + 263144, data.end()));
    EXPECT_EQ((co_await write.Result()).n, data.size());
  });
}

// A FIN on a Data frame is applied before the payload is read; a reader that is already
// waiting must still get every byte of that payload before end-of-stream, even when the
// payload comes in pieces.
TEST_F(SessionTest, FinOnDataDeliversThePayloadBeforeTheEnd) {
  Start();
  Run([&]() -> awaitable<void> {
    auto a = co_await OpenFromPeer(2);
    auto b = co_await OpenFromPeer(4);
    Started pending(ctx_.get_executor(), ReadAll(*a, 1000));
    co_await Settle();
    Bytes payload = Pattern(500, 6);
    Bytes frame = DataFrame(2, payload, kFlagFin);
    co_await Send(Bytes(frame.begin(), frame.begin() + 112));
    co_await Settle();
    co_await Send(Bytes(frame.begin() + 112, frame.end()));
    auto [data, err] = co_await pending.Result();
    EXPECT_EQ(data, payload);
    EXPECT_TRUE(base::Is(err, base::Errc::kEof)) << err.Message();
    // A FIN without data ends the stream at once.
    co_await Send(Frame(kData, kFlagFin, 4, 0));
    auto r = co_await b->Read(buf8_);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::Is(r.err, base::Errc::kEof));
    // Writing in remote close is still allowed.
    auto w = co_await b->Write(B("ok"));
    EXPECT_FALSE(w.err);
    co_await Expect(Frame(kData, 0, 4, 2));
    co_await Expect(B("ok"));
  });
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionTest, PayloadReadFailureSendsGoAway) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    co_await Send(Concat(Frame(kData, 0, 2, 10), B("abc")));
    co_await Settle();
    agent_->FailReads(base::Error("read: broken link"));
    co_await Expect(Hex("00 03 00 00 00 00 00 00 00 00 00 01"));
    co_await session_->Wait();
    // The bytes that came stay readable.
    auto [data, err] = co_await ReadAll(*s, 100);
    EXPECT_EQ(data, B("abc"));
    EXPECT_TRUE(base::Is(err, base::Errc::kEof));
  });
  EXPECT_EQ(session_->Err().Message(), "read: broken link");
  EXPECT_EQ(
      logs_,
      (std::vector<std::string>{"[ERR] corvel: Failed to read stream data: read: broken link"}));
}

}  // namespace
}  // namespace tunnel::multiplex
