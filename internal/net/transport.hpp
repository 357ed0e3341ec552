// The connection the WebSocket client runs over, chosen at run time: plain TCP or TLS over TCP
// (and in tests and benchmarks, memory). One small virtual interface keeps the frame code free of
// templates; a virtual call per operation is nothing next to a system call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "internal/net/inline_io.hpp"

namespace tunnel::net {

namespace asio = boost::asio;
using boost::system::error_code;

class Transport {
 public:
  virtual ~Transport() = default;

  // At least one byte, or an error; asio::error::eof once the peer has ended the stream.
  virtual asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) = 0;
  // Every byte of bufs, or an error.
  virtual asio::awaitable<error_code> WriteAll(std::span<const asio::const_buffer> bufs) = 0;
  // Closes the connection at once; operations in progress fail. Safe to call repeatedly.
  virtual void Close() = 0;
  // Ends the connection politely where the protocol has a way to (TLS close_notify), waiting
  // at most limit for the peer's answer, then closes. Only when no read or write is running.
  virtual asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration limit) {
    Close();
    co_return;
  }
  virtual bool IsOpen() const = 0;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<error_code> WriteAll(std::span<const asio::const_buffer> bufs) override;
  void Close() override;
  bool IsOpen() const override { return socket_.is_open(); }

 private:
  asio::ip::tcp::socket socket_;
  InlineIo io_;
};

class TlsTransport final : public Transport {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  // ctx must be the context the stream was made with; it is kept alive with the stream.
  TlsTransport(std::shared_ptr<asio::ssl::context> ctx, std::unique_ptr<Stream> stream)
      : ctx_(std::move(ctx)), stream_(std::move(stream)) {}
  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<error_code> WriteAll(std::span<const asio::const_buffer> bufs) override;
  // Closes the TCP connection under the TLS session without a close_notify: used to cut short
  // whatever is in progress, and a blocked peer must not hold us.
  void Close() override;
  // Sends close_notify and gives the peer a moment to answer with its own.
  asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration limit) override;
  bool IsOpen() const override { return stream_->lowest_layer().is_open(); }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace tunnel::net
