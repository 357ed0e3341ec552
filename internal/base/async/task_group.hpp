// Tasks with an owner: a group spawns coroutines on one executor, counts the ones still
// running and lets its owner wait until none is. A task's exception is a bug and is rethrown
// from its completion, so it ends io_context::run() instead of vanishing.
//
// The count lives in state shared with the tasks, so a group may be destroyed while tasks still
// run (they simply finish uncounted); owners that must not leave work behind Wait() first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "internal/base/async/notifier.hpp"

namespace tunnel::base {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(asio::awaitable<void> task) {
    ++state_->running;
    asio::co_spawn(ex_, std::move(task), [s = state_](std::exception_ptr e) {
      if (--s->running == 0) s->idle.NotifyAll();
      if (e) std::rethrow_exception(e);
    });
  }

  std::size_t Count() const { return state_->running; }

  // Until every task spawned so far (and any spawned meanwhile) has finished.
  asio::awaitable<void> Wait() {
    auto s = state_;
    while (s->running > 0) co_await s->idle.Wait(ex_);
  }

  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  struct State {
    std::size_t running = 0;
    Notifier idle;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace tunnel::base
