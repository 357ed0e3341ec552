// Short answers of the server's own, on either port and over plain TCP or TLS: a refusal, an
// error, and the graceful end of a connection after the last answer.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/server/http/tls.hpp"

namespace tunnel::server {

inline constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
// A request head (and a request body on the agents' port) is at most this large.
inline constexpr std::size_t kMaxHead = 64 * 1024;
// Writing a short answer.
inline constexpr auto kReplyLimit = std::chrono::seconds(5);

// "address:port" of the peer, "?" when the socket has none.
std::string PeerOf(boost::asio::ip::tcp::socket& socket);
std::string PeerText(const boost::asio::ip::tcp::endpoint& endpoint);

// The bytes of a short plain-text answer that closes the connection.
std::string ReplyText(int status, std::string_view reason, const std::string& body);

// A short plain-text answer, after which the caller closes the connection. With linger, what
// the client is still sending is read and dropped for a moment first: closing with unread
// bytes would reset the connection and could destroy the answer before the client reads it.
template <class Stream>
boost::asio::awaitable<void> Reply(Stream& stream, int status, std::string_view reason,
                                   const std::string& body, bool linger = true);

// Ends our sending side, then reads and drops what the client still sends for a moment: closing
// with unread bytes would reset the connection and could destroy our last answer.
template <class Stream>
boost::asio::awaitable<void> EndGracefully(Stream& stream);

extern template boost::asio::awaitable<void> EndGracefully(boost::asio::ip::tcp::socket&);
extern template boost::asio::awaitable<void> EndGracefully(TlsSocket&);

extern template boost::asio::awaitable<void> Reply(boost::asio::ip::tcp::socket&, int,
                                                   std::string_view, const std::string&, bool);
extern template boost::asio::awaitable<void> Reply(TlsSocket&, int, std::string_view,
                                                   const std::string&, bool);

}  // namespace tunnel::server
