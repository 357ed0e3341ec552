// The connection to the local service, made for each stream the server opens.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/net/socket_stream.hpp"

namespace tunnel::agent {

using LocalConn = net::SocketStream<boost::asio::ip::tcp::socket>;

// Resolves host:port and connects with TCP_NODELAY, with no time limit of our own. The error
// reads "dial tcp <addr>: ..." as the log line about a failed local dial shows it.
boost::asio::awaitable<std::pair<std::shared_ptr<LocalConn>, base::Error>> DialLocal(
    std::string addr);

}  // namespace tunnel::agent
