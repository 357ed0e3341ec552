// Waiting primitives for coroutines that share one io_context thread: a lock whose waiters
// may give up at a deadline, and a one-shot event. No thread safety is needed or offered.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>

namespace tunnel::websocket {

using Clock = std::chrono::steady_clock;

// FIFO lock. Lock(deadline) returns false when the deadline passed first.
class AsyncMutex {
 public:
  boost::asio::awaitable<bool> Lock(Clock::time_point deadline = Clock::time_point::max()) {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    auto w = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    w->timer.expires_at(deadline);
    waiters_.push_back(w);
    co_await w->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (w->granted) co_return true;
    w->abandoned = true;  // Unlock skips it
    co_return false;
  }

  void Unlock() {
    while (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      if (w->abandoned) continue;
      w->granted = true;  // ownership passes straight to the waiter
      w->timer.cancel();
      return;
    }
    locked_ = false;
  }

  bool Locked() const { return locked_; }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
    bool abandoned = false;
  };
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Unlocks on scope exit when it owns the lock.
class LockGuard {
 public:
  LockGuard(AsyncMutex& m, bool owns) : m_(&m), owns_(owns) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    if (owns_) m_->Unlock();
  }

 private:
  AsyncMutex* m_;
  bool owns_;
};

// Set once; Wait returns true once set, false at the deadline.
class Event {
 public:
  void Set() {
    if (set_) return;
    set_ = true;
    for (auto& w : waiters_) {
      if (auto t = w.lock()) t->cancel();
    }
    waiters_.clear();
  }
  bool IsSet() const { return set_; }

  boost::asio::awaitable<bool> Wait(Clock::time_point deadline) {
    if (set_) co_return true;
    auto t = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    t->expires_at(deadline);
    waiters_.push_back(t);
    co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return set_;
  }

 private:
  bool set_ = false;
  std::deque<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace tunnel::websocket
