// Reading a stream in place (Peek and Consume), as forwarding does: the same bytes, window and
// ends as Read, without copying out of the stream's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "internal/multiplex/session.hpp"
#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using asio::awaitable;
constexpr auto kData = FrameType::kData;

Bytes DataFrame(std::uint32_t id, const Bytes& payload, std::uint16_t flags = 0) {
  return Concat(Frame(kData, flags, id, static_cast<std::uint32_t>(payload.size())), payload);
}

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Consumes n bytes in place, at most step at a time, and returns them.
awaitable<Bytes> ConsumeInPlace(Stream& s, std::size_t n, std::size_t step) {
  Bytes out;
  while (out.size() < n) {
    std::array<std::span<const std::uint8_t>, 3> runs;
    base::IoResult r = co_await s.Peek(runs);
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) break;
    std::size_t take = std::min(step, n - out.size());
    std::size_t left = take;
    for (std::size_t i = 0; i < r.n && left > 0; ++i) {
      std::size_t k = std::min(left, runs[i].size());
      out.insert(out.end(), runs[i].begin(), runs[i].begin() + static_cast<std::ptrdiff_t>(k));
      left -= k;
    }
    take -= left;
    base::Error err = co_await s.Consume(take);
    EXPECT_FALSE(err) << err.Message();
  }
  co_return out;
}

// Whatever the consuming steps, every byte comes once and in order, and the window comes back
// as it does for reads: the peer may send window after window without exceeding it.
TEST_F(SessionTest, ConsumingInPlaceDeliversEveryByteAndReturnsTheWindow) {
  const std::size_t steps[] = {1000, 16383, 16384, 16385, 65536, 1 << 20};
  for (std::size_t step : steps) {
    SCOPED_TRACE(step);
    ctx_.restart();  // the previous case ran it dry
    Start();
    Run([&]() -> awaitable<void> {
      auto s = co_await OpenFromPeer(2);
      EXPECT_TRUE(s->ReadsInPlace());
      std::size_t window = kInitialStreamWindow;
      for (std::uint8_t round = 0; round < 3; ++round) {
        Bytes all = Pattern(window, round);
        // Frames of uneven sizes, so runs end inside chunks and on their edges.
        for (std::size_t off = 0, k = 0; off < all.size(); ++k) {
          std::size_t n = std::min<std::size_t>(all.size() - off, 7000 + k * 3001);
          co_await Send(DataFrame(2, Bytes(all.begin() + static_cast<std::ptrdiff_t>(off),
                                           all.begin() + static_cast<std::ptrdiff_t>(off + n))));
          off += n;
        }
        EXPECT_EQ(co_await ConsumeInPlace(*s, all.size(), step), all);
        // What was returned is what the peer may send next.
        co_await Settle();
        window = 0;
        while (peer_->Buffered() > 0) {
          Bytes msg = co_await Next();
          for (std::size_t p = 0; p + kHeaderSize <= msg.size(); p += kHeaderSize) {
            EXPECT_EQ(msg[p + 1], static_cast<std::uint8_t>(FrameType::kWindowUpdate));
            EXPECT_EQ(Be32(&msg[p + 4]), 2u);
            window += Be32(&msg[p + 8]);
          }
        }
        EXPECT_GT(window, 0u);
      }
    });
    EXPECT_TRUE(logs_.empty());  // a window exceeded would have ended the session with a line
  }
}

// The ends look the same as through Read: the peer's FIN after the buffered bytes, and a reset
// at once, even with bytes still buffered.
TEST_F(SessionTest, PeekEndsAsReadDoes) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    bool data_first;  // the buffered bytes come before the end
    const char* want;
  };
  const Case cases[] = {
      {"fin", kFlagFin, true, "EOF"},
      {"reset", kFlagRst, false, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.restart();
    Start();
    Run([&]() -> awaitable<void> {
      auto s = co_await OpenFromPeer(2);
      co_await Send(DataFrame(2, B("hello")));
      co_await SendFrame(FrameType::kWindowUpdate, c.flags, 2, 0);
      co_await Settle();
      std::array<std::span<const std::uint8_t>, 2> runs;
      if (c.data_first) {
        base::IoResult r = co_await s->Peek(runs);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, 1u);
        if (r.n == 1) {
          EXPECT_EQ(Bytes(runs[0].begin(), runs[0].end()), B("hello"));
        }
        EXPECT_FALSE(co_await s->Consume(5));
      }
      base::IoResult r = co_await s->Peek(runs);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Message(), c.want);
    });
  }
}

}  // namespace
}  // namespace tunnel::multiplex
