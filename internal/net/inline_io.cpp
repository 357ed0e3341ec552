/*
 * Runs socket reads and writes straight through the system call and falls back to asio's
 * asynchronous operations when the socket is not ready or a run of direct calls has lasted too
 * long. Both paths hand back an error code and a byte count instead of throwing. Each direction
 * keeps its own count, which a fallback sets back to zero.
 */
#include "internal/net/inline_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace tunnel::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

// Without this mode a direct call on an idle socket would block the loop's thread; when it can't
// be set, callers take the asynchronous path.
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
    // Readiness can be reported with nothing to read; then the asynchronous read below takes over.
    if (!WouldBlock(ec)) co_return std::pair{ec, n};
  }
  reads_in_a_row_ = 0;
  auto [ec, n] = co_await s.async_read_some(buf, kUse);
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<InlineIo::error_code, std::size_t>> InlineIo::WriteAll(
    tcp::socket& s, std::span<const asio::const_buffer> bufs) {
  std::size_t done = 0;
  if (writes_in_a_row_ < kMaxInARow && NonBlocking(s)) {
    error_code ec;
    done = s.write_some(bufs, ec);
    if (!ec && done == asio::buffer_size(bufs)) {
      ++writes_in_a_row_;
      co_return std::pair{ec, done};
    }
    if (ec && !WouldBlock(ec)) co_return std::pair{ec, done};
    // The socket's buffer is full: the rest waits for room, as any write.
  }
  writes_in_a_row_ = 0;
  boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(bufs);
  // Drops what was already sent: with two 10-byte buffers and done at 15, the write resumes 5
  // bytes into the second.
  rest.consume(done);
  auto [ec, more] = co_await asio::async_write(s, rest, kUse);
  co_return std::pair{ec, done + more};
}

}  // namespace tunnel::net
