// The server's side of an agent's control connection: a WebSocket (server role) whose binary
// message payloads form one byte stream, the transport of the server's multiplexer session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/base/byte_stream.hpp"

namespace tunnel::devserver {

class WsServerStream : public base::ByteStream {
 public:
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  explicit WsServerStream(Ws ws);

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  // Drops the TCP connection at once (what a crashed or unplugged server looks like).
  boost::asio::awaitable<void> Close() override;
  // Sends a close frame with normal closure and waits (bounded) for the agent's answer.
  boost::asio::awaitable<void> CloseGracefully();

 private:
  Ws ws_;
  bool ended_ = false;
};

}  // namespace tunnel::devserver
