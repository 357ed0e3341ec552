// Ending visitor connections that carry nothing: the two sides of a joined connection are
// wrapped in ActivityStreams that note the time of every transfer, and one watchdog timer per
// connection, re-armed only when it fires, cuts both sides once neither direction has moved a
// byte for the idle time. A read or write costs a clock reading, never a timer operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/net/duplex.hpp"
#include "internal/net/join.hpp"

namespace tunnel::server {

class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  // A timeout of zero or less never fires on its own; Cut() still works.
  IdleWatch(boost::asio::any_io_executor ex, Clock::duration timeout);

  // Also cut the connection once a write to b (the visitor) makes no progress for timeout:
  // a visitor that stops reading holds its stream's window, but not for ever. fd is b's socket,
  // whose unsent bytes tell whether a long write still moves.
  void SetSendTimeout(Clock::duration timeout, int fd) {
    send_timeout_ = timeout;
    fd_ = fd;
  }
  // Watches a and b (the two sides of one join) from now on.
  void Start(std::shared_ptr<net::DuplexStream> a, std::shared_ptr<net::DuplexStream> b);
  // Bytes moved: the idle time starts again.
  void Touch() { last_ = Clock::now(); }
  // A write to b starts and ends.
  void WriteStarted();
  void WriteDone() { writing_ = false; }
  // Ends both sides as a failure (a reset where the side has one), as the idle time does.
  void Cut();
  // The join is over: the timer stops and the sides are let go.
  void Stop();

  // True once the idle time ended the connection: its end is "idle", not the visitor's or the
  // agent's doing.
  bool IdleFired() const { return idle_fired_; }
  // True once the send time-out ended it.
  bool SendFired() const { return send_fired_; }
  bool Cutting() const { return cut_; }
  // The loop of the connection it watches: Cut() from elsewhere goes there.
  boost::asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  void Arm(Clock::time_point at);
  void OnTimer();
  // When the timer must next look: the idle deadline, or the send deadline while writing.
  Clock::time_point Due() const;
  // Bytes written to b's socket that its peer has not taken yet; -1 when unknown.
  long Unsent() const;

  boost::asio::steady_timer timer_;
  Clock::duration timeout_;
  Clock::time_point last_;
  Clock::duration send_timeout_{};
  int fd_ = -1;
  bool writing_ = false;
  Clock::time_point send_progress_;  // the last sign of progress of the write in flight
  long unsent_ = -1;                 // Unsent() at that moment
  bool armed_ = false;
  Clock::time_point armed_at_;
  std::shared_ptr<net::DuplexStream> a_, b_;
  bool send_fired_ = false;
  bool idle_fired_ = false;
  bool cut_ = false;
  bool stopped_ = false;
};

// A side of a join seen by the join: every transfer of at least one byte touches the watch.
class ActivityStream final : public net::DuplexStream {
 public:
  // visitor: writes to this side are the ones the send time-out watches.
  ActivityStream(std::shared_ptr<net::DuplexStream> inner, std::shared_ptr<IdleWatch> watch,
                 bool visitor = false)
      : inner_(std::move(inner)), watch_(std::move(watch)), visitor_(visitor) {}

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  // The agent's stream is read in place through the watch, so forwarding writes the visitor's
  // socket straight from the stream's buffer.
  bool ReadsInPlace() const override { return inner_->ReadsInPlace(); }
  boost::asio::awaitable<base::IoResult> Peek(
      std::span<std::span<const std::uint8_t>> views) override;
  boost::asio::awaitable<base::Error> Consume(std::size_t n) override;
  boost::asio::awaitable<void> CloseWrite() override { return inner_->CloseWrite(); }
  boost::asio::awaitable<void> Close() override { return inner_->Close(); }
  boost::asio::awaitable<void> Abort() override { return inner_->Abort(); }

 private:
  std::shared_ptr<net::DuplexStream> inner_;
  std::shared_ptr<IdleWatch> watch_;
  bool visitor_;
};

// Joins a (the agent's stream) and b (the visitor) under watch, as net::Join would, and stops
// the watch when the join is over.
boost::asio::awaitable<net::JoinResult> JoinWatched(std::shared_ptr<net::DuplexStream> a,
                                                    std::shared_ptr<net::DuplexStream> b,
                                                    std::shared_ptr<IdleWatch> watch,
                                                    net::JoinOptions options = {});

}  // namespace tunnel::server
