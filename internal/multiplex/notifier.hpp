// A condition variable for coroutines on one thread: Wait() suspends until NotifyAll() (or a
// deadline, for the timed form). A notification reaches only the coroutines already waiting,
// so callers check their condition before waiting and again after waking (a loop).
//
// The untimed wait parks the coroutine's completion handler in an intrusive list and NotifyAll
// posts it: no timer, no reactor, no system call, and no heap allocation once asio's
// recycling allocator is warm. That matters because every frame costs a few such wake-ups.
// A parked waiter counts as outstanding work, so io_context::run() does not return under it,
// exactly as with a pending timer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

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

  // Returns on notification.
  asio::awaitable<void> Wait(asio::any_io_executor ex) {
    Node node(this);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&node, ex](auto handler) {
          node.work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          node.handler.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }

  // Returns on notification or at the deadline, whichever comes first. For rare waits only:
  // a timer goes through the reactor.
  asio::awaitable<void> Wait(asio::any_io_executor ex, Clock::time_point deadline) {
    asio::steady_timer timer(ex, deadline);
    Node node(this);
    node.timer = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void NotifyAll() {
    Node* n = head_;
    while (n != nullptr) {
      Node* next = n->next;
      if (n->timer != nullptr) {
        n->timer->cancel();  // the waiter unlinks itself when it resumes
      } else if (n->handler) {
        // Unlinked now: the node lives in the waiter's frame, which may be gone by the time
        // a later NotifyAll runs.
        n->Unlink();
        auto work = std::exchange(n->work, {});
        asio::post(work, [h = Take(n->handler)]() mutable { std::move(h)(); });
      }
      n = next;
    }
  }

  bool HasWaiters() const { return head_ != nullptr; }

 private:
  static asio::any_completion_handler<void()> Take(
      std::optional<asio::any_completion_handler<void()>>& h) {
    asio::any_completion_handler<void()> out(std::move(*h));
    h.reset();
    return out;
  }

  // Lives in the waiting coroutine's frame; linked for the length of the wait.
  struct Node {
    explicit Node(Notifier* o) : owner(o), next(o->head_) {
      if (next) next->prev = this;
      owner->head_ = this;
    }
    ~Node() { Unlink(); }
    void Unlink() {
      if (owner == nullptr) return;
      if (prev)
        prev->next = next;
      else
        owner->head_ = next;
      if (next) next->prev = prev;
      owner = nullptr;
      prev = next = nullptr;
    }
    Notifier* owner;
    asio::steady_timer* timer = nullptr;
    // Only ever move-constructed: asio 1.81's any_completion_handler move-assignment wraps
    // the handler in itself again and recurses.
    std::optional<asio::any_completion_handler<void()>> handler;
    asio::any_io_executor work;  // keeps the io_context running while parked
    Node* prev = nullptr;
    Node* next;
  };
  Node* head_ = nullptr;
};

}  // namespace tunnel::multiplex
