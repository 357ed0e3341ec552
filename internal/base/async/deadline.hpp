// A time limit on a stretch of work: when it runs out before it is disarmed, on_expire runs
// (as a rule it closes the connection, which makes the pending operation fail). Cheaper and
// clearer than racing every operation against a timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tunnel::base {

class Deadline {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A duration of zero or less means no limit.
  Deadline(boost::asio::any_io_executor ex, Duration d, std::function<void()> on_expire) {
    if (d <= Duration::zero()) return;
    state_ = std::make_shared<State>(ex);
    state_->on_expire = std::move(on_expire);
    state_->timer.expires_after(d);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
      auto fn = std::move(s->on_expire);
      s->on_expire = nullptr;
      // The flag, not the error code, decides: a timer that expired just before Disarm still
      // completes with success.
      if (!ec && s->active && fn) {
        s->fired = true;
        fn();
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Disarm(); }

  void Disarm() {
    if (state_ && state_->active) {
      state_->active = false;
      state_->timer.cancel();
    }
  }
  bool Fired() const { return state_ && state_->fired; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expire;
    bool active = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tunnel::base
