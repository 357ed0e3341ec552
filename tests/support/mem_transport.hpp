// Transports in memory for tests, fuzzing and benchmarks of the WebSocket layer: a connected
// pair over the in-memory pipe (with its short reads and fault injection), one that hands out
// scripted server bytes in chunks of a chosen size and then ends, swallowing what is written,
// and one that repeats a prepared byte pattern for ever.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/net/transport.hpp"
#include "tests/support/pipe.hpp"

namespace tunnel::testsupport {

// One end of a pipe seen as a transport. The pipe's errors become the codes a socket gives:
// end-of-stream is asio::error::eof, our own close is operation_aborted, and any other error
// keeps its kind (an injected fault stays recognisable through the layers above).
class PipeTransport final : public net::Transport {
 public:
  explicit PipeTransport(std::shared_ptr<PipeEnd> end) : end_(std::move(end)) {}

  boost::asio::awaitable<std::pair<net::error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) override {
    auto end = end_;
    base::IoResult r = co_await end->Read(buf);
    co_return std::pair{Code(r.err), r.n};
  }
  boost::asio::awaitable<net::error_code> WriteAll(
      std::span<const boost::asio::const_buffer> bufs) override {
    auto end = end_;
    std::vector<std::span<const std::uint8_t>> spans;
    spans.reserve(bufs.size());
    for (const auto& b : bufs)
      spans.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
    base::IoResult r = co_await end->WriteBatch(spans);
    co_return Code(r.err);
  }
  void Close() override { end_->CloseNow(); }
  bool IsOpen() const override { return !end_->Closed(); }
  PipeEnd& End() { return *end_; }

 private:
  static net::error_code Code(const base::Error& err) {
    if (!err) return {};
    if (base::Is(err, base::Errc::kEof)) return boost::asio::error::eof;
    if (base::Is(err, base::Errc::kClosed)) return boost::asio::error::operation_aborted;
    if (err.Kind()) return net::error_code(err.Kind());
    return boost::asio::error::broken_pipe;
  }
  std::shared_ptr<PipeEnd> end_;
};

// A connected pair of in-memory transports: what one writes, the other reads.
inline std::pair<std::shared_ptr<PipeTransport>, std::shared_ptr<PipeTransport>> MakeTransportPair(
    boost::asio::any_io_executor ex, PipeOptions opts = {}) {
  auto [a, b] = MakePipe(std::move(ex), opts);
  return {std::make_shared<PipeTransport>(a), std::make_shared<PipeTransport>(b)};
}

class ScriptedTransport final : public net::Transport {
 public:
  // chunk: the most bytes one read returns (at least 1).
  ScriptedTransport(std::vector<std::uint8_t> bytes, std::size_t chunk)
      : bytes_(std::move(bytes)), chunk_(std::max<std::size_t>(chunk, 1)) {}

  boost::asio::awaitable<std::pair<net::error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) override {
    if (!open_)
      co_return std::pair{net::error_code(boost::asio::error::operation_aborted), std::size_t{0}};
    if (pos_ == bytes_.size())
      co_return std::pair{net::error_code(boost::asio::error::eof), std::size_t{0}};
    std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return std::pair{net::error_code(), n};
  }
  boost::asio::awaitable<net::error_code> WriteAll(
      std::span<const boost::asio::const_buffer> bufs) override {
    if (!open_) co_return net::error_code(boost::asio::error::broken_pipe);
    for (const auto& b : bufs) written_ += b.size();
    co_return net::error_code();
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  std::size_t Written() const { return written_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
  bool open_ = true;
};

// Serves pattern over and over, as if a server sent the same frames without end.
class RepeatingTransport final : public net::Transport {
 public:
  explicit RepeatingTransport(std::vector<std::uint8_t> pattern) : pattern_(std::move(pattern)) {}

  boost::asio::awaitable<std::pair<net::error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      std::size_t take = std::min(buf.size() - n, pattern_.size() - pos_);
      std::memcpy(buf.data() + n, pattern_.data() + pos_, take);
      n += take;
      pos_ = (pos_ + take) % pattern_.size();
    }
    co_return std::pair{net::error_code(), n};
  }
  boost::asio::awaitable<net::error_code> WriteAll(
      std::span<const boost::asio::const_buffer> bufs) override {
    for (const auto& b : bufs) written_ += b.size();
    co_return net::error_code();
  }
  void Close() override {}
  bool IsOpen() const override { return true; }
  std::size_t Written() const { return written_; }

 private:
  std::vector<std::uint8_t> pattern_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
};

}  // namespace tunnel::testsupport
