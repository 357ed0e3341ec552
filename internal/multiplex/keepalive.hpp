// The keepalive of every session on one io_context, on one timer: the sessions that share an
// interval and a write time-out ping together at each tick, and each ping's answer is checked
// once its time-out has passed. Ten thousand idle sessions then cost one timer event per tick,
// not one timer and a task each; the pings of a tick go out in one burst of the loop, and their
// answers come back in one too.
//
// Single-threaded like the sessions: a clock belongs to one io_context and is used only on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace tunnel::multiplex {

class Session;

namespace detail {

class KeepaliveClock : public std::enable_shared_from_this<KeepaliveClock> {
 public:
  using Clock = std::chrono::steady_clock;

  // The clock of ex's io_context for this interval and time-out; made on first use.
  static std::shared_ptr<KeepaliveClock> For(const boost::asio::any_io_executor& ex,
                                             Clock::duration interval, Clock::duration timeout);

  KeepaliveClock(boost::asio::any_io_executor ex, Clock::duration interval, Clock::duration timeout)
      : ex_(std::move(ex)), interval_(interval), timeout_(timeout), timer_(ex_) {}

  // Adds a session: its first ping goes out at the next tick. Remove takes it out again (at
  // the session's end); both may be called from a session's tick.
  void Add(Session* s);
  void Remove(Session* s);

 private:
  boost::asio::awaitable<void> Run(std::shared_ptr<KeepaliveClock> self);

  boost::asio::any_io_executor ex_;
  const Clock::duration interval_;
  const Clock::duration timeout_;
  boost::asio::steady_timer timer_;  // cancelled when the last session leaves
  std::vector<Session*> members_;    // null where one left during a tick
  bool ticking_ = false;             // members_ is being walked
  bool running_ = false;             // Run is on its way
};

}  // namespace detail
}  // namespace tunnel::multiplex
