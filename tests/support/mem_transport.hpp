// Transports in memory for fuzzing and benchmarks of the WebSocket layer: one that hands out
// scripted server bytes in chunks of a chosen size and then ends, swallowing what is written;
// one that repeats a prepared byte pattern for ever. Both complete every operation at once.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "internal/net/transport.hpp"

namespace tunnel::testsupport {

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
