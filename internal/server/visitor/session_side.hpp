// The agent's stream as a visitor's join sees it: directly when the visitor's connection lives
// on the session's loop, across loops otherwise.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "internal/multiplex/session.hpp"
#include "internal/net/duplex.hpp"

namespace tunnel::server {

// For a visitor on the session's own loop. A visitor that fails resets the stream, so the
// agent's service sees a failure too, not a finished request.
std::shared_ptr<net::DuplexStream> LocalSide(std::shared_ptr<multiplex::Stream> s);

// For a visitor on another loop: every call runs on the session's loop and the visitor's side
// resumes on its own, so the visitor's socket work (and its TLS) runs beside the session's
// instead of after it. Close ends our sending side (FIN); Abort resets the stream.
//
// Reading is in place: the views point into the stream's buffer, which only Consume changes
// where they point (the session appends behind them). Consume is kept and done on the session's
// loop with the next Peek, so forwarding crosses loops once per run of bytes, not twice.
class SessionSide final : public net::DuplexStream {
 public:
  SessionSide(std::shared_ptr<multiplex::Stream> s, boost::asio::any_io_executor session)
      : s_(std::move(s)), session_(std::move(session)) {}

  // Lets the stream go on the session's loop: a stream that goes gives its buffers back to its
  // session. Called once the join is over; a late call on this side then finds no stream.
  boost::asio::awaitable<void> Release();

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  bool ReadsInPlace() const override { return true; }
  boost::asio::awaitable<base::IoResult> Peek(
      std::span<std::span<const std::uint8_t>> views) override;
  boost::asio::awaitable<base::Error> Consume(std::size_t n) override {
    unconsumed_ += n;
    co_return base::Error();
  }
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<void> CloseWrite() override { return Close(); }
  boost::asio::awaitable<void> Close() override;
  boost::asio::awaitable<void> Abort() override;

 private:
  std::shared_ptr<multiplex::Stream> s_;
  boost::asio::any_io_executor session_;
  std::size_t unconsumed_ = 0;  // consumed here, not yet on the session's loop
};

}  // namespace tunnel::server
