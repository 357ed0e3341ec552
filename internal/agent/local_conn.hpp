// A TCP connection to the local service seen as a byte stream, with the half-close the
// forwarding needs when the server ends its side of a stream.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/byte_stream.hpp"

namespace tunnel::agent {

class LocalConn : public base::ByteStream {
 public:
  explicit LocalConn(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<void> Close() override;
  // Shuts down the sending side so the service reads end-of-file; reading goes on.
  void CloseWrite();

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Resolves host:port and connects with TCP_NODELAY, with no time limit of our own. The error
// reads "dial tcp <addr>: ..." as the log line about a failed local dial shows it.
boost::asio::awaitable<std::pair<std::shared_ptr<LocalConn>, base::Error>> DialLocal(
    std::string addr);

}  // namespace tunnel::agent
