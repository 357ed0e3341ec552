// Waiting, on any loop, for something other threads bring about: a count that reaches zero, a
// set that empties. A waiter parks a timer on its own loop (the timer is its deadline as well),
// and Wake() posts the timer's cancellation there, so every timer is only ever touched on the
// loop it belongs to. A Notifier cannot do this: it serves the coroutines of one thread.
//
// The condition is looked at under the list's lock when a waiter parks, and the side that makes
// it true changes its state first and calls Wake() after: either the waiter sees the new state,
// or it is parked by the time Wake() looks. Nothing is missed, and no one polls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tunnel::base {

class WakeList {
 public:
  using Clock = std::chrono::steady_clock;

  // True once done() holds, false when the deadline came first. done() is called under the
  // list's lock (and on the caller's loop after every wake-up), so it must be cheap and take no
  // lock that a caller of Wake() holds.
  template <class Done>
  boost::asio::awaitable<bool> WaitUntil(Done done, Clock::time_point deadline) {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<boost::asio::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (done()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
        waiters_.push_back(timer);
      }
      (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Wakes every parked waiter; they look at their condition again. It takes the lock even when
  // no one waits: that is what orders it after a waiter that looked before the change.
  void Wake() {
    std::vector<std::weak_ptr<boost::asio::steady_timer>> woken;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) return;
      woken.swap(waiters_);
    }
    for (auto& weak : woken) {
      if (auto timer = weak.lock()) {
        const auto ex = timer->get_executor();
        boost::asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace tunnel::base
