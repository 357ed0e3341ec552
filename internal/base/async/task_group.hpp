// Tasks with an owner: a group spawns coroutines on one executor, counts the ones still
// running and lets its owner wait until none is. A task's exception is a bug and is rethrown
// from its completion, so it ends io_context::run() instead of vanishing.
//
// The count lives in state shared with the tasks, so a group may be destroyed while tasks still
// run (they simply finish uncounted); owners that must not leave work behind Wait() first.
//
// Stop() asks the tasks to end; nothing is cancelled by force. A task that can be stopped holds
// a StopToken and registers what stopping means for it (as a rule, closing what it waits on),
// so an owner can end a whole group promptly and then Wait() for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "internal/base/async/notifier.hpp"

namespace tunnel::base {

class TaskGroup {
  struct State;

 public:
  // Unregisters its callback when destroyed (before the stop, the callback then never runs).
  class StopCallback {
   public:
    StopCallback() = default;
    StopCallback(StopCallback&& o) noexcept
        : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    StopCallback& operator=(StopCallback&& o) noexcept {
      Reset();
      state_ = std::move(o.state_);
      id_ = std::exchange(o.id_, 0);
      return *this;
    }
    ~StopCallback() { Reset(); }
    void Reset() {
      if (state_ && id_ != 0) state_->on_stop.erase(id_);
      state_.reset();
      id_ = 0;
    }

   private:
    friend class TaskGroup;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // What a task keeps of its group to learn of a stop. A default token never stops. Safe to
  // keep after the group is gone.
  class StopToken {
   public:
    StopToken() = default;
    bool StopRequested() const { return state_ && state_->stopped; }
    // fn runs once, on the group's Stop() (at once when the group has stopped already), unless
    // the returned registration is destroyed first.
    [[nodiscard]] StopCallback OnStop(std::function<void()> fn) const {
      StopCallback cb;
      if (!state_) return cb;
      if (state_->stopped) {
        fn();
        return cb;
      }
      cb.state_ = state_;
      cb.id_ = ++state_->next_id;
      state_->on_stop.emplace(cb.id_, std::move(fn));
      return cb;
    }

   private:
    friend class TaskGroup;
    explicit StopToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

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

  // Runs every stop callback registered so far, oldest first, each once; later registrations
  // run at once. Tasks spawned afterwards still run: they see the stop through their token.
  void Stop() {
    state_->stopped = true;
    // One at a time from the table itself: a callback may unregister another one.
    while (!state_->on_stop.empty()) {
      auto it = state_->on_stop.begin();
      auto fn = std::move(it->second);
      state_->on_stop.erase(it);
      fn();
    }
  }
  bool StopRequested() const { return state_->stopped; }
  StopToken Token() const { return StopToken(state_); }

 private:
  struct State {
    std::size_t running = 0;
    Notifier idle;
    bool stopped = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> on_stop;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace tunnel::base
