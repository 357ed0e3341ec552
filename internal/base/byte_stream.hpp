// The one shape every byte pipe of the program has: the control connection's view, a
// multiplexed stream and a local socket all read, write and close the same way, so forwarding
// and the multiplexer never need to know what they run over.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"

namespace tunnel::base {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte, or an error; the end of the stream is an error of kind Errc::kEof.
  virtual asio::awaitable<IoResult> Read(std::span<std::uint8_t> buf) = 0;

  // All of buf, or the count written before the error.
  virtual asio::awaitable<IoResult> Write(std::span<const std::uint8_t> buf) = 0;

  // Several writes handed over at once, in order. A transport that keeps write boundaries
  // (one message per write) keeps one per span but may send them in one system call.
  virtual asio::awaitable<IoResult> WriteBatch(std::span<const std::span<const std::uint8_t>> bufs) {
    IoResult total;
    for (auto b : bufs) {
      IoResult r = co_await Write(b);
      total.n += r.n;
      if (r.err) {
        total.err = r.err;
        break;
      }
    }
    co_return total;
  }

  // Ends reads and writes in progress and releases the transport. Never fails visibly.
  virtual asio::awaitable<void> Close() = 0;
};

}  // namespace tunnel::base
