// Reads and writes on a TCP socket that try the system call first and go on at once when it
// completes, instead of starting an asynchronous operation. An operation that completes at once
// is still handed to the loop's queue by asio, and the loop polls the kernel for readiness
// before it runs the next handler: one more system call, and on virtual machines where every
// call is dear that poll costs as much as the read or write. Only when the socket is not ready
// does the coroutine wait (for readiness, without trying the call a second time).
//
// So that one busy connection does not keep its loop to itself, after kMaxInARow operations in
// a row that did not wait, the next one goes through the loop's queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>
#include <utility>

namespace tunnel::net {

class InlineIo {
 public:
  static constexpr int kMaxInARow = 16;
  using error_code = boost::system::error_code;

  // Some bytes into buf (not empty): error eof at the end of the stream.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(
      boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf);
  // All of bufs; the bytes written, all of them unless there is an error.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> WriteAll(
      boost::asio::ip::tcp::socket& s, std::span<const boost::asio::const_buffer> bufs);

 private:
  static bool NonBlocking(boost::asio::ip::tcp::socket& s);
  // Reads and writes run side by side (one coroutine each): a count each.
  int reads_in_a_row_ = 0;
  int writes_in_a_row_ = 0;
};

}  // namespace tunnel::net
