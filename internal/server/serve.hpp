// Pieces shared by the server's connection handlers (agents' port and visitors' port).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "internal/multiplex/session.hpp"
#include "internal/server/access_log.hpp"
#include "internal/server/server.hpp"
#include "internal/server/tls.hpp"
#include "internal/server/ws_stream.hpp"

namespace tunnel::server {

inline constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::size_t kMaxHead = 64 * 1024;
// Writing a short answer.
inline constexpr auto kReplyLimit = std::chrono::seconds(5);

struct Server::Agent {
  std::string subdomain;
  // The loop of the agent's connection: its session and streams are used only there.
  boost::asio::any_io_executor ex;
  std::shared_ptr<ControlTransport> transport;
  std::shared_ptr<multiplex::Session> session;
};

// Completion of the server's own tasks: they handle their errors, so an exception is a bug.
inline void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// "address:port" of the peer, "?" when the socket has none.
std::string PeerOf(boost::asio::ip::tcp::socket& socket);
bool IsLoopbackPeer(boost::asio::ip::tcp::socket& socket);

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
