// A condition variable for coroutines on one thread: Wait() suspends until NotifyAll() or a
// deadline. A notification reaches only the coroutines already waiting, so callers check their
// condition before waiting and again after waking (a loop), and compare the clock themselves.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunnel::multiplex {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() {
    // Waiters keep their owner alive, so none should be left; unhook any that are.
    for (Node* n = head_; n != nullptr; n = n->next) n->owner = nullptr;
  }

  // Returns on notification or at the deadline, whichever comes first.
  asio::awaitable<void> Wait(asio::any_io_executor ex,
                             Clock::time_point deadline = Clock::time_point::max()) {
    asio::steady_timer timer(ex, deadline);
    Node node(this, &timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void NotifyAll() {
    for (Node* n = head_; n != nullptr; n = n->next) n->timer->cancel();
  }

  bool HasWaiters() const { return head_ != nullptr; }

 private:
  // Lives in the waiting coroutine's frame; links itself for the length of the wait.
  struct Node {
    Node(Notifier* o, asio::steady_timer* t) : owner(o), timer(t), next(o->head_) {
      if (next) next->prev = this;
      owner->head_ = this;
    }
    ~Node() {
      if (owner == nullptr) return;
      if (prev) prev->next = next; else owner->head_ = next;
      if (next) next->prev = prev;
    }
    Notifier* owner;
    asio::steady_timer* timer;
    Node* prev = nullptr;
    Node* next;
  };
  Node* head_ = nullptr;
};

}  // namespace tunnel::multiplex
