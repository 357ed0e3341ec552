/*
 * Turns the Transport calls into socket operations: the TCP class hands them to its InlineIo, the
 * TLS class to Asio's operations on the stream. Failures come back as error codes, while both
 * Close methods drop the error of closing. Only the TLS Shutdown does more than close.
 */
#include "internal/net/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/async/deadline.hpp"

namespace tunnel::net {

namespace {
// With as_tuple a failed operation yields its error code as a value; plain use_awaitable would
// throw before ec could be looked at.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::pair<error_code, std::size_t>> TcpTransport::ReadSome(
    std::span<std::uint8_t> buf) {
  co_return co_await io_.ReadSome(socket_, asio::buffer(buf.data(), buf.size()));
}

asio::awaitable<error_code> TcpTransport::WriteAll(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await io_.WriteAll(socket_, bufs);
  co_return ec;
}

void TcpTransport::Close() {
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsTransport::ReadSome(
    std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  // A peer that drops the TCP connection without close_notify has still ended the stream; the
  // layers above decide whether that was at a clean boundary.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> TlsTransport::WriteAll(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(*stream_, bufs, kUse);
  co_return ec;
}

asio::awaitable<void> TlsTransport::Shutdown(std::chrono::steady_clock::duration limit) {
  if (!IsOpen()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // When limit runs out this closes the socket, which makes the async_shutdown below return with
  // an error; a silent peer would otherwise keep the coroutine waiting.
  base::Deadline deadline(ex, limit, [this] { Close(); });
  co_await stream_->async_shutdown(kUse);
  deadline.Disarm();
  Close();
}

void TlsTransport::Close() {
  error_code ignored;
  stream_->lowest_layer().close(ignored);
}

}  // namespace tunnel::net
