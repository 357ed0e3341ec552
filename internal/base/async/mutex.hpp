// A FIFO lock for coroutines that share one io_context thread, whose waiters may give up at a
// deadline. Waiters park on a Notifier each, so an untimed wait costs no timer; only a wait
// with a deadline arms one. No thread safety is needed or offered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>

#include "internal/base/async/notifier.hpp"

namespace tunnel::base {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // True once the lock is ours; false when the deadline passed first.
  asio::awaitable<bool> Lock(Clock::time_point deadline = Clock::time_point::max()) {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    while (!w->granted) {
      if (deadline == Clock::time_point::max()) {
        co_await w->wake.Wait(ex);
      } else {
        if (Clock::now() >= deadline) break;
        co_await w->wake.Wait(ex, deadline);
      }
    }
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
      w->wake.NotifyAll();
      return;
    }
    locked_ = false;
  }

  bool Locked() const { return locked_; }

 private:
  struct Waiter {
    Notifier wake;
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

}  // namespace tunnel::base
