// A condition variable for coroutines on one thread: Wait() suspends until NotifyAll() (or a
// deadline, for the timed form). A notification reaches only the coroutines already waiting,
// so callers check their condition before waiting and again after waking (a loop).
//
// The untimed wait parks the coroutine's completion handler in an intrusive list and NotifyAll
// posts it: no timer, no reactor, no system call, and no heap allocation once asio's
// recycling allocator is warm. That matters because every frame costs a few such wake-ups.
// A parked waiter behaves like a pending timer wait otherwise: it counts as outstanding work,
// so io_context::run() does not return under it, and the io_context's shutdown destroys it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace tunnel::base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

using WakeHandler = asio::any_completion_handler<void()>;

// One parked coroutine. Lives in the waiting coroutine's frame.
struct Parked {
  // Only ever move-constructed: asio 1.81's any_completion_handler move-assignment wraps the
  // handler in itself again and recurses.
  std::optional<WakeHandler> handler;
  asio::any_io_executor work;  // outstanding work while parked
  Parked* prev = nullptr;      // in the io_context's registry
  Parked* next = nullptr;
  bool registered = false;

  WakeHandler Take() {
    WakeHandler out(std::move(*handler));
    handler.reset();
    work = {};
    return out;
  }
};

// Every parked coroutine of one io_context, so that its shutdown can destroy them (and with
// them the coroutine frames they own) as it destroys pending operations of its own.
class ParkedRegistry final : public asio::execution_context::service {
 public:
  using key_type = ParkedRegistry;
  static inline asio::execution_context::id id;

  explicit ParkedRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Add(Parked* p) {
    p->registered = true;
    p->prev = nullptr;
    p->next = head_;
    if (head_ != nullptr) head_->prev = p;
    head_ = p;
  }
  void Remove(Parked* p) {
    if (!p->registered) return;
    p->registered = false;
    if (p->prev != nullptr)
      p->prev->next = p->next;
    else
      head_ = p->next;
    if (p->next != nullptr) p->next->prev = p->prev;
    p->prev = p->next = nullptr;
  }

 private:
  void shutdown() override {
    while (head_ != nullptr) {
      Parked* p = head_;
      Remove(p);
      // Destroying the handler hands the coroutine's unwinding to the scheduler, which is
      // shut down after this service and destroys it there.
      WakeHandler h = p->Take();
    }
  }

  Parked* head_ = nullptr;
};

}  // namespace detail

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
    auto& registry =
        asio::use_service<detail::ParkedRegistry>(asio::query(ex, asio::execution::context));
    Node node(this);
    node.registry = &registry;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&node, &registry, ex](auto handler) {
          node.parked.work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          node.parked.handler.emplace(std::move(handler));
          registry.Add(&node.parked);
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
      } else if (n->parked.handler) {
        // Unlinked now: the node lives in the waiter's frame, which may be gone by the time
        // a later NotifyAll runs.
        n->Unlink();
        n->registry->Remove(&n->parked);
        auto work = n->parked.work;
        asio::post(work, [h = n->parked.Take()]() mutable { std::move(h)(); });
      }
      n = next;
    }
  }

  bool HasWaiters() const { return head_ != nullptr; }

 private:
  // Lives in the waiting coroutine's frame; linked for the length of the wait.
  struct Node {
    explicit Node(Notifier* o) : owner(o), next(o->head_) {
      if (next) next->prev = this;
      owner->head_ = this;
    }
    ~Node() {
      Unlink();
      // Not registered any more once woken or dropped by the registry's shutdown (after which
      // the registry itself may be gone).
      if (parked.registered) registry->Remove(&parked);
    }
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
    detail::ParkedRegistry* registry = nullptr;
    detail::Parked parked;
    Node* prev = nullptr;
    Node* next;
  };
  Node* head_ = nullptr;
};

}  // namespace tunnel::base
