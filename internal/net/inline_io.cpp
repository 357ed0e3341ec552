#include "internal/net/inline_io.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tunnel::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

bool InlineIo::NonBlocking(tcp::socket& s) {
  if (s.non_blocking()) return true;
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  return !ec;
}

asio::awaitable<std::pair<InlineIo::error_code, std::size_t>> InlineIo::ReadSome(
    tcp::socket& s, asio::mutable_buffer buf) {
  if (reads_in_a_row_ < kMaxInARow && NonBlocking(s)) {
    error_code ec;
    std::size_t n = s.read_some(buf, ec);
    if (!ec) {
      ++reads_in_a_row_;
      co_return std::pair{ec, n};
    }
    if (!WouldBlock(ec)) co_return std::pair{ec, std::size_t{0}};
    // Nothing yet: wait until there is, then read what came.
    reads_in_a_row_ = 0;
    auto [wec] = co_await s.async_wait(tcp::socket::wait_read, kUse);
    if (wec) co_return std::pair{wec, std::size_t{0}};
    n = s.read_some(buf, ec);
    if (!WouldBlock(ec)) co_return std::pair{ec, n};
  }
  reads_in_a_row_ = 0;
  auto [ec, n] = co_await s.async_read_some(buf, kUse);
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<InlineIo::error_code, std::size_t>> InlineIo::WriteAll(
    tcp::socket& s, std::span<const asio::const_buffer> bufs) {
  // What is left of bufs after a short write is kept here: callers hand over a few pieces.
  constexpr std::size_t kMaxPieces = 64;
  const std::size_t total = asio::buffer_size(bufs);
  std::size_t done = 0;
  if (bufs.size() <= kMaxPieces && writes_in_a_row_ < kMaxInARow && NonBlocking(s)) {
    error_code ec;
    done = s.write_some(bufs, ec);
    if (!ec && done == total) {
      ++writes_in_a_row_;
      co_return std::pair{ec, done};
    }
    if (ec && !WouldBlock(ec)) co_return std::pair{ec, done};
    // The socket's buffer is full: the rest waits for room, as any write.
  }
  writes_in_a_row_ = 0;
  if (done == 0) {
    auto [ec, n] = co_await asio::async_write(s, bufs, kUse);
    co_return std::pair{ec, n};
  }
  std::array<asio::const_buffer, kMaxPieces> left;
  std::size_t count = 0, skip = done;
  for (const auto& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    left[count++] = asio::buffer(b + skip);
    skip = 0;
  }
  auto [ec, more] =
      co_await asio::async_write(s, std::span<const asio::const_buffer>(left.data(), count), kUse);
  co_return std::pair{ec, done + more};
}

}  // namespace tunnel::net
