// The server's side of an agent's control connection: a WebSocket (server role) whose binary
// message payloads form one byte stream, the transport of the server's multiplexer session.
// Over plain TCP or TLS; both are compiled from one template.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "internal/server/http/tls.hpp"
#include "internal/server/registry/agent.hpp"

namespace tunnel::server {

template <class Next>
class WsServerStream final : public ControlTransport {
 public:
  using Ws = boost::beast::websocket::stream<Next>;
  explicit WsServerStream(Ws ws);

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  // Beast reads a large payload straight into the caller's buffers, all of them in one call.
  boost::asio::awaitable<base::IoResult> ReadScattered(
      std::span<const std::span<std::uint8_t>> bufs) override;
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  // The whole batch as one message: one frame header and, usually, one system call for all of
  // the session's frames, where a message each would cost a call and a wake-up each.
  boost::asio::awaitable<base::IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  boost::asio::awaitable<void> Close() override;
  boost::asio::awaitable<void> CloseGracefully() override;

 private:
  template <class Buffers>
  boost::asio::awaitable<base::IoResult> ReadSome(Buffers buffers);

  Ws ws_;
  bool ended_ = false;
};

extern template class WsServerStream<boost::asio::ip::tcp::socket>;
extern template class WsServerStream<TlsSocket>;

}  // namespace tunnel::server
