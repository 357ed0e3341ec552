#include "internal/server/visitor/idle.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "internal/base/async/rethrow.hpp"
#include "internal/net/join.hpp"

namespace tunnel::server {
namespace asio = boost::asio;

IdleWatch::IdleWatch(asio::any_io_executor ex, Clock::duration timeout)
    : timer_(std::move(ex)), timeout_(timeout), last_(Clock::now()) {}

void IdleWatch::Start(std::shared_ptr<net::DuplexStream> a, std::shared_ptr<net::DuplexStream> b) {
  a_ = std::move(a);
  b_ = std::move(b);
  Touch();
  if (timeout_ > Clock::duration::zero()) Arm(last_ + timeout_);
}

long IdleWatch::Unsent() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

void IdleWatch::WriteStarted() {
  writing_ = true;
  send_progress_ = Clock::now();
  unsent_ = -2;  // nothing looked at yet
  if (send_timeout_ <= Clock::duration::zero() || stopped_ || cut_) return;
  // The timer is set for a later moment (or not at all): bring it forward.
  const auto due = Due();
  if (!armed_ || due < armed_at_) Arm(due);
}

IdleWatch::Clock::time_point IdleWatch::Due() const {
  auto due = timeout_ > Clock::duration::zero() ? last_ + timeout_ : Clock::time_point::max();
  // While a write is in flight the socket is looked at four times per send time-out.
  if (writing_ && send_timeout_ > Clock::duration::zero()) {
    due = std::min(due, Clock::now() + send_timeout_ / 4);
  }
  return due;
}

void IdleWatch::Arm(Clock::time_point at) {
  armed_ = true;
  armed_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->OnTimer();
  });
}

void IdleWatch::OnTimer() {
  armed_ = false;
  if (stopped_ || cut_) return;
  const auto now = Clock::now();
  if (writing_ && send_timeout_ > Clock::duration::zero()) {
    // A long write may still be moving: any change in what the socket holds unsent means the
    // visitor took bytes. Only a write that stands still for the whole time ends the connection.
    const long unsent = Unsent();
    if (unsent != unsent_) {
      unsent_ = unsent;
      if (unsent >= 0) send_progress_ = now;
    }
    if (now - send_progress_ >= send_timeout_) {
      send_fired_ = true;
      Cut();
      return;
    }
  }
  if (timeout_ <= Clock::duration::zero() || now < last_ + timeout_) {
    // Bytes moved since the timer was set: the deadline moves, the timer is set once more.
    if (const auto due = Due(); due != Clock::time_point::max()) Arm(due);
    return;
  }
  idle_fired_ = true;
  Cut();
}

void IdleWatch::Cut() {
  if (stopped_ || cut_ || !a_) return;
  cut_ = true;
  timer_.cancel();
  // Aborting may wait (a TLS side, a stream's reset): a task of its own, as the join's own
  // stop does.
  asio::co_spawn(
      timer_.get_executor(),
      [a = a_, b = b_]() -> asio::awaitable<void> {
        co_await b->Abort();
        co_await a->Abort();
      },
      base::RethrowBug);
}

void IdleWatch::Stop() {
  stopped_ = true;
  timer_.cancel();
  a_.reset();
  b_.reset();
}

asio::awaitable<base::IoResult> ActivityStream::Read(std::span<std::uint8_t> buf) {
  base::IoResult r = co_await inner_->Read(buf);
  if (r.n > 0) watch_->Touch();
  co_return r;
}

asio::awaitable<base::IoResult> ActivityStream::Write(std::span<const std::uint8_t> buf) {
  if (visitor_) watch_->WriteStarted();
  base::IoResult r = co_await inner_->Write(buf);
  if (visitor_) watch_->WriteDone();
  if (r.n > 0) watch_->Touch();
  co_return r;
}

asio::awaitable<base::IoResult> ActivityStream::WriteBatch(
    std::span<const std::span<const std::uint8_t>> bufs) {
  if (visitor_) watch_->WriteStarted();
  base::IoResult r = co_await inner_->WriteBatch(bufs);
  if (visitor_) watch_->WriteDone();
  if (r.n > 0) watch_->Touch();
  co_return r;
}

asio::awaitable<base::IoResult> ActivityStream::Peek(
    std::span<std::span<const std::uint8_t>> views) {
  return inner_->Peek(views);
}

asio::awaitable<base::Error> ActivityStream::Consume(std::size_t n) {
  if (n > 0) watch_->Touch();
  return inner_->Consume(n);
}

asio::awaitable<net::JoinResult> JoinWatched(std::shared_ptr<net::DuplexStream> a,
                                             std::shared_ptr<net::DuplexStream> b,
                                             std::shared_ptr<IdleWatch> watch,
                                             net::JoinOptions options) {
  watch->Start(a, b);
  net::JoinResult result =
      co_await net::Join(std::make_shared<ActivityStream>(std::move(a), watch),
                         std::make_shared<ActivityStream>(std::move(b), watch, true), options);
  watch->Stop();
  co_return result;
}

}  // namespace tunnel::server
