// A one-shot event between coroutines on one executor: Set() once, and every Wait() returns
// from then on. Unlike a bare Notifier, setting it before anyone waits is not lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/async/notifier.hpp"

namespace tunnel::base {

class Event {
 public:
  explicit Event(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    if (set_) return;
    set_ = true;
    notifier_.NotifyAll();
  }
  bool IsSet() const { return set_; }

  asio::awaitable<void> Wait() {
    while (!set_) co_await notifier_.Wait(ex_);
  }
  // True once set, false when the deadline came first.
  asio::awaitable<bool> Wait(Clock::time_point deadline) {
    while (!set_ && Clock::now() < deadline) co_await notifier_.Wait(ex_, deadline);
    co_return set_;
  }

 private:
  asio::any_io_executor ex_;
  bool set_ = false;
  Notifier notifier_;
};

}  // namespace tunnel::base
