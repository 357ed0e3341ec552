// The one shape every byte pipe of the program has: the control connection's view, a
// multiplexed stream and a local socket all read, write and close the same way, so forwarding
// and the multiplexer never need to know what they run over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "internal/base/error.hpp"

namespace tunnel::base {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte, or an error; the end of the stream is an error of kind Errc::kEof.
  virtual asio::awaitable<IoResult> Read(std::span<std::uint8_t> buf) = 0;

  // Read into several buffers in order, each filled before the next: a stream that can take
  // them in one system call lets its caller read a large piece without a call per buffer. At
  // least one byte, or an error, as Read; by default only the first buffer is used.
  virtual asio::awaitable<IoResult> ReadScattered(std::span<const std::span<std::uint8_t>> bufs) {
    co_return co_await Read(bufs.front());
  }

  // All of buf, or the count written before the error.
  virtual asio::awaitable<IoResult> Write(std::span<const std::uint8_t> buf) = 0;

  // Several writes handed over at once, in order. A transport that keeps write boundaries
  // (one message per write) keeps one per span but may send them in one system call, unless
  // its peer reads the messages as one stream (the server's side of an agent's connection).
  virtual asio::awaitable<IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) {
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

  // Reading in place, for a stream that keeps a receive buffer of its own: forwarding can then
  // write the buffered bytes out from where they lie instead of copying them out first.
  // Peek waits as Read does, then points views at up to views.size() runs of buffered bytes and
  // returns how many it filled (n), or Read's error with none. The runs stay valid and
  // unchanged until Consume, which drops the first n bytes of them and may fail as a Read that
  // returned them could. A stream without such a buffer answers false to ReadsInPlace.
  virtual bool ReadsInPlace() const { return false; }
  virtual asio::awaitable<IoResult> Peek(std::span<std::span<const std::uint8_t>> /*views*/) {
    co_return IoResult{0, Error("reading in place is not supported")};
  }
  virtual asio::awaitable<Error> Consume(std::size_t /*n*/) { co_return Error(); }

  // Whether WriteBatch(bufs) would take its own copy of every byte before anything else runs
  // on the executor, so that the caller's buffers may go away at any point of the write. Lets
  // a sender hand over its callers' memory instead of copying it first.
  virtual bool CopiesBatchAtOnce(std::span<const std::span<const std::uint8_t>> /*bufs*/) const {
    return false;
  }

  // Ends reads and writes in progress and releases the transport. Never fails visibly.
  virtual asio::awaitable<void> Close() = 0;
};

}  // namespace tunnel::base
