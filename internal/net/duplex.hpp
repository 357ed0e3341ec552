// A byte stream whose two directions end separately, which is what forwarding between two
// connections needs: one side's end is passed on as the end of the other's sending half while
// bytes still flow the other way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/byte_stream.hpp"

namespace tunnel::net {

namespace asio = boost::asio;

class DuplexStream : public base::ByteStream {
 public:
  // Ends our sending side: the peer reads what was sent and then its end; our reads go on.
  // Must not overlap a write.
  virtual asio::awaitable<void> CloseWrite() = 0;
  // Ends the connection as a failure: reads and writes in progress fail, and the peer is told
  // it was cut short (a TCP reset) where the transport has a way to say so. Without one it is
  // Close().
  virtual asio::awaitable<void> Abort() { co_await Close(); }
};

// A byte stream whose Close() already ends only our sending side and leaves reading open (a
// multiplexed stream: Close sends FIN), seen as a DuplexStream. CloseWrite() and Close() are
// both its Close(); the stream makes a second close a no-op.
//
// cut_short, when given, is asked whenever a read ends the stream: true means that end was not
// the peer's (its carrier died), and the read reports "use of closed network connection"
// instead, so forwarding aborts the other side rather than passing on a clean end.
//
// abort, when given, is what Abort() does (a multiplexed stream's reset), so that a failure
// on the other side of a join reaches this stream's peer as a failure too. Without it Abort()
// is Close(), and the peer sees a clean end.
class HalfCloseView final : public DuplexStream {
 public:
  using AbortFn = std::function<asio::awaitable<void>()>;

  explicit HalfCloseView(std::shared_ptr<base::ByteStream> s,
                         std::function<bool()> cut_short = nullptr, AbortFn abort = nullptr)
      : s_(std::move(s)), cut_short_(std::move(cut_short)), abort_(std::move(abort)) {}

  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override {
    base::IoResult r = co_await s_->Read(buf);
    if (r.n == 0 && base::Is(r.err, base::Errc::kEof) && cut_short_ && cut_short_()) {
      r.err = base::ErrClosed();
    }
    co_return r;
  }
  bool ReadsInPlace() const override { return s_->ReadsInPlace(); }
  asio::awaitable<base::IoResult> Peek(std::span<std::span<const std::uint8_t>> views) override {
    base::IoResult r = co_await s_->Peek(views);
    if (r.n == 0 && base::Is(r.err, base::Errc::kEof) && cut_short_ && cut_short_()) {
      r.err = base::ErrClosed();
    }
    co_return r;
  }
  asio::awaitable<base::Error> Consume(std::size_t n) override { return s_->Consume(n); }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override {
    return s_->Write(buf);
  }
  asio::awaitable<void> CloseWrite() override { return s_->Close(); }
  asio::awaitable<void> Close() override { return s_->Close(); }
  asio::awaitable<void> Abort() override { return abort_ ? abort_() : s_->Close(); }

 private:
  std::shared_ptr<base::ByteStream> s_;
  std::function<bool()> cut_short_;
  AbortFn abort_;
};

}  // namespace tunnel::net
