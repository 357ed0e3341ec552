// A TCP connection, plain or under TLS, as a DuplexStream: what the agent's local connections
// and the server's visitor connections are to the forwarding join. One template, instantiated
// for tcp::socket and ssl::stream<tcp::socket> in socket_stream.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <utility>

#include "internal/net/duplex.hpp"
#include "internal/net/inline_io.hpp"

namespace tunnel::net {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

inline asio::ip::tcp::socket& Lowest(asio::ip::tcp::socket& s) {
  return s;
}
inline asio::ip::tcp::socket& Lowest(TlsSocket& s) {
  return s.next_layer();
}

// Ends our sending half: a TCP FIN, preceded on TLS by a close_notify alert. Unlike a full TLS
// shutdown it does not wait for the peer's close_notify, so reading goes on (a visitor may
// still be sending after the service has answered). Must not overlap a write on s.
asio::awaitable<void> CloseWrite(asio::ip::tcp::socket& s);
asio::awaitable<void> CloseWrite(TlsSocket& s);

// Closes at once with a TCP reset (SO_LINGER of zero), and on TLS without close_notify: the
// peer reads "connection reset", never an end it could take for a complete answer.
void AbortConnection(asio::ip::tcp::socket& s);

template <class Socket>
class SocketStream final : public DuplexStream {
 public:
  explicit SocketStream(Socket s) : s_(std::move(s)) {}

  // Errors as FromAsio words them; the end of the stream is base::Eof().
  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  // One gathering write for all of bufs (a byte stream keeps no boundaries between them).
  asio::awaitable<base::IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  asio::awaitable<void> CloseWrite() override;
  // Closes the descriptor; operations in progress fail. On TLS no close_notify is sent (that
  // is CloseWrite's job): a blocked peer must not hold us.
  asio::awaitable<void> Close() override;
  asio::awaitable<void> Abort() override;

  Socket& socket() { return s_; }

 private:
  // All of bufs, in one gathering write where the socket takes it.
  asio::awaitable<base::IoResult> WriteAll(std::span<const asio::const_buffer> bufs);

  Socket s_;
  InlineIo io_;  // plain TCP only
};

extern template class SocketStream<asio::ip::tcp::socket>;
extern template class SocketStream<TlsSocket>;

}  // namespace tunnel::net
