// Forwarding from a source that reads in place: its runs are written out over a real loopback
// socket with gathering writes, byte for byte whatever the run boundaries and however the
// kernel splits the writes, and released only once written.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "internal/net/join.hpp"
#include "internal/net/socket_stream.hpp"
#include "tests/support/run.hpp"

namespace tunnel::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A source with a buffer of its own, shown as runs of the given sizes; it checks that nothing
// is released before it was shown and ends with end_err once everything is consumed.
class RunsSource final : public base::ByteStream {
 public:
  RunsSource(Bytes data, std::vector<std::size_t> runs, base::Error end_err,
             base::Error consume_err = {})
      : data_(std::move(data)),
        runs_(std::move(runs)),
        end_err_(std::move(end_err)),
        consume_err_(std::move(consume_err)) {}

  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "a source that reads in place is never read through a buffer";
    co_return base::IoResult{0, base::Error("read")};
  }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t>) override {
    co_return base::IoResult{0, base::Error("write")};
  }
  asio::awaitable<void> Close() override { co_return; }
  bool ReadsInPlace() const override { return true; }
  asio::awaitable<base::IoResult> Peek(std::span<std::span<const std::uint8_t>> views) override {
    if (pos_ == data_.size()) co_return base::IoResult{0, end_err_};
    std::size_t count = 0, at = pos_, run = run_;
    shown_ = 0;
    while (count < views.size() && at < data_.size()) {
      std::size_t size =
          std::min(run < runs_.size() ? runs_[run] : data_.size(), data_.size() - at);
      views[count++] = std::span<const std::uint8_t>(data_.data() + at, size);
      at += size;
      shown_ += size;
      ++run;
    }
    co_return base::IoResult{count, {}};
  }
  asio::awaitable<base::Error> Consume(std::size_t n) override {
    EXPECT_LE(n, shown_) << "released more than was shown";
    consumed_.push_back(n);
    // The runs shown are gone once released: the next Peek starts after them.
    for (std::size_t left = n; left > 0 && run_ < runs_.size();) {
      std::size_t k = std::min(left, runs_[run_]);
      runs_[run_] -= k;
      left -= k;
      if (runs_[run_] == 0) ++run_;
    }
    pos_ += n;
    co_return consume_err_;
  }
  const std::vector<std::size_t>& Consumed() const { return consumed_; }

 private:
  Bytes data_;
  std::vector<std::size_t> runs_;
  base::Error end_err_, consume_err_;
  std::size_t pos_ = 0, run_ = 0, shown_ = 0;
  std::vector<std::size_t> consumed_;
};

struct SocketPair {
  explicit SocketPair(asio::io_context& ctx) : a(ctx), b(ctx) {
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acc.local_endpoint());
    acc.accept(b);
    // Small kernel buffers, so that large gathers are written in several pieces.
    a.set_option(asio::socket_base::send_buffer_size(4096));
    b.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  tcp::socket a, b;
};

asio::awaitable<Bytes> ReadToEnd(tcp::socket& s) {
  Bytes all;
  std::uint8_t buf[7000];  // an odd size: reads end anywhere inside the runs
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    all.insert(all.end(), buf, buf + n);
    if (ec) co_return all;
  }
}

// Copies src into dst and then ends dst's sending side, as forwarding does; the copy's error.
std::future<base::Error> CopyThenFinish(asio::io_context& ctx, SocketStream<tcp::socket>& dst,
                                        RunsSource& src) {
  return asio::co_spawn(
      ctx,
      [&dst, &src]() -> asio::awaitable<base::Error> {
        base::Error err = co_await Copy(dst, src);
        co_await dst.CloseWrite();
        co_return err;
      },
      asio::use_future);
}

TEST(CopyInPlaceTest, RunsReachTheSocketByteForByteAndAreReleasedOnceWritten) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> runs;  // sizes of the runs the source shows, in order
  };
  const Case cases[] = {
      {"one byte", 1, {1}},
      {"one run per write", 5000, {5000}},
      {"more runs than one write takes", 100000, {1, 2, 16384, 3, 16383, 16385, 7, 9, 11}},
      {"runs of a chunk", 4 * 16384 + 5, {16384, 16384, 16384, 16384, 5}},
      {"large runs", 300000, {100000, 1, 150000, 49999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    SocketPair sp(ctx);
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 29 + (i >> 9));
    RunsSource src(data, c.runs, base::Eof());
    SocketStream<tcp::socket> dst(std::move(sp.a));
    auto got = asio::co_spawn(ctx, ReadToEnd(sp.b), asio::use_future);
    auto copied = CopyThenFinish(ctx, dst, src);
    base::Error err = testsupport::RunUntilReady(ctx, copied, 20s);
    EXPECT_TRUE(base::Is(err, base::Errc::kEof)) << err.Message();
    EXPECT_EQ(testsupport::RunUntilReady(ctx, got, 20s), data);
    std::size_t total = 0;
    for (std::size_t n : src.Consumed()) total += n;
    EXPECT_EQ(total, data.size());
  }
}

// A release that fails (a stream whose window update cannot be sent) ends the copy with that
// error, after the bytes shown were written.
TEST(CopyInPlaceTest, AFailedReleaseEndsTheCopyAfterTheWrite) {
  asio::io_context ctx;
  SocketPair sp(ctx);
  Bytes data(1000, 7);
  RunsSource src(data, {400, 600}, base::Eof(), base::Error("session gone"));
  SocketStream<tcp::socket> dst(std::move(sp.a));
  auto got = asio::co_spawn(ctx, ReadToEnd(sp.b), asio::use_future);
  auto copied = CopyThenFinish(ctx, dst, src);
  EXPECT_EQ(testsupport::RunUntilReady(ctx, copied, 20s).Message(), "session gone");
  EXPECT_EQ(testsupport::RunUntilReady(ctx, got, 20s), data);
}

}  // namespace
}  // namespace tunnel::net
