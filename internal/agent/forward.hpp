// Joining one multiplexed stream to one local TCP connection.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/byte_stream.hpp"

namespace tunnel::agent {

inline constexpr std::size_t kCopyBufferSize = 32768;

// A one-shot completion signal between two tasks on one executor; raising before anyone waits
// is not lost.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void Raise() {
    raised_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> Wait();

 private:
  bool raised_ = false;
  boost::asio::steady_timer timer_;
};

// Copies src to dst until src ends or fails, or a write fails: each read of up to 32768 bytes
// becomes exactly one write. Used for both directions. Returns the error that ended it (EOF for
// a clean end).
boost::asio::awaitable<base::Error> copy(base::ByteStream& dst, base::ByteStream& src);

// Connects to localAddr and forwards both directions until both are done, then closes the local
// connection and the stream, in that order. Owns remote from the call on; never fails upwards.
boost::asio::awaitable<void> handleStream(std::shared_ptr<base::ByteStream> remote,
                                          std::string localAddr);

}  // namespace tunnel::agent
