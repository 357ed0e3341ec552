// A byte stream whose two directions end separately, which is what forwarding between two
// connections needs: one side's end is passed on as the end of the other's sending half while
// bytes still flow the other way.
#pragma once

#include <boost/asio/awaitable.hpp>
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
class HalfCloseView final : public DuplexStream {
 public:
  explicit HalfCloseView(std::shared_ptr<base::ByteStream> s) : s_(std::move(s)) {}

  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override {
    return s_->Write(buf);
  }
  asio::awaitable<void> CloseWrite() override { return s_->Close(); }
  asio::awaitable<void> Close() override { return s_->Close(); }

 private:
  std::shared_ptr<base::ByteStream> s_;
};

}  // namespace tunnel::net
