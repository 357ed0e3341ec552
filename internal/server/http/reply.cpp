/*
 * Writes the server's short plain-text answers and ends the connection so that the answer arrives.
 * Reply builds the text with ReplyText, sends it under a deadline, and then either half-closes or
 * goes through EndGracefully, which also drains what the client sends. Neither closes the socket
 * in the normal case; that is left to the caller.
 */
#include "internal/server/http/reply.hpp"

#include <boost/asio/write.hpp>

#include "internal/base/async/deadline.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Reading what the client still sends before closing.
constexpr auto kLingerLimit = std::chrono::seconds(1);
// 1 MiB. Together with the time limit it bounds the draining for a client that sends fast as well
// as for a slow one.
constexpr std::size_t kLingerBytes = 1 << 20;
}  // namespace

std::string PeerOf(tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return PeerText(ep);
}

std::string PeerText(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The reason goes into the status line as given, so it must hold no line break.
std::string ReplyText(int status, std::string_view reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

template <class Stream>
asio::awaitable<void> Reply(Stream& stream, int status, std::string_view reason,
                            const std::string& body, bool linger) {
  auto& socket = Lowest(stream);
  // The buffer refers to this string without copying it, so it has to live across the write.
  const std::string msg = ReplyText(status, reason, body);
  // The deadline is not disarmed after the write, so the limit covers the ending as well.
  base::Deadline deadline(socket.get_executor(), kReplyLimit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(msg), kUse);
  if (ec) co_return;
  if (linger) {
    co_await EndGracefully(stream);
  } else {
    co_await CloseWrite(stream);
  }
}

template <class Stream>
asio::awaitable<void> EndGracefully(Stream& stream) {
  auto& socket = Lowest(stream);
  co_await CloseWrite(stream);
  // Cancelling ends the pending read but leaves the socket open for the caller to close.
  base::Deadline drain(socket.get_executor(), kLingerLimit, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  char buf[4096];
  for (std::size_t total = 0; total < kLingerBytes;) {
    // Read below TLS: the bytes are thrown away, so there is no need to decrypt them.
    auto [rec, rn] = co_await socket.async_read_some(asio::buffer(buf), kUse);
    if (rec) break;
    total += rn;
  }
}

template asio::awaitable<void> EndGracefully(tcp::socket&);
template asio::awaitable<void> EndGracefully(TlsSocket&);

template asio::awaitable<void> Reply(tcp::socket&, int, std::string_view, const std::string&, bool);
template asio::awaitable<void> Reply(TlsSocket&, int, std::string_view, const std::string&, bool);

}  // namespace tunnel::server
