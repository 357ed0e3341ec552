#include "internal/multiplex/keepalive.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <utility>

#include "internal/base/async/rethrow.hpp"
#include "internal/multiplex/session.hpp"

namespace tunnel::multiplex::detail {
namespace asio = boost::asio;

namespace {

// The clocks of one io_context, by interval and time-out. A clock lives while a session or its
// own task holds it; the map only finds it.
class KeepaliveClocks final : public asio::execution_context::service {
 public:
  using key_type = KeepaliveClocks;
  static inline asio::execution_context::id id;

  explicit KeepaliveClocks(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<KeepaliveClock> Get(const asio::any_io_executor& ex,
                                      KeepaliveClock::Clock::duration interval,
                                      KeepaliveClock::Clock::duration timeout) {
    auto& slot = clocks_[{interval, timeout}];
    auto clock = slot.lock();
    if (!clock) {
      clock = std::make_shared<KeepaliveClock>(ex, interval, timeout);
      slot = clock;
    }
    return clock;
  }

 private:
  void shutdown() override {}

  std::map<std::pair<KeepaliveClock::Clock::duration, KeepaliveClock::Clock::duration>,
           std::weak_ptr<KeepaliveClock>>
      clocks_;
};

}  // namespace

std::shared_ptr<KeepaliveClock> KeepaliveClock::For(const asio::any_io_executor& ex,
                                                    Clock::duration interval,
                                                    Clock::duration timeout) {
  auto& clocks = asio::use_service<KeepaliveClocks>(asio::query(ex, asio::execution::context));
  return clocks.Get(ex, interval, timeout);
}

void KeepaliveClock::Add(Session* s) {
  s->keepalive_slot_ = members_.size();
  members_.push_back(s);
  if (running_) return;
  running_ = true;
  asio::co_spawn(ex_, Run(shared_from_this()), base::RethrowBug);
}

void KeepaliveClock::Remove(Session* s) {
  const std::size_t slot = s->keepalive_slot_;
  if (slot >= members_.size() || members_[slot] != s) return;
  if (ticking_) {
    members_[slot] = nullptr;  // compacted once the tick is over
    return;
  }
  members_[slot] = members_.back();
  members_[slot]->keepalive_slot_ = slot;
  members_.pop_back();
  // Nobody left to ping: the task ends now rather than at its next tick, so that an io_context
  // whose sessions have all ended runs out of work.
  if (members_.empty()) timer_.cancel();
}

asio::awaitable<void> KeepaliveClock::Run(std::shared_ptr<KeepaliveClock> self) {
  Clock::time_point next_tick = Clock::now() + interval_;
  // When the pings of earlier ticks run out of time, oldest first: at most a few, as a ping
  // times out within a few intervals.
  std::deque<Clock::time_point> checks;
  while (!members_.empty()) {
    timer_.expires_at(checks.empty() ? next_tick : std::min(next_tick, checks.front()));
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (members_.empty()) break;
    const Clock::time_point now = Clock::now();
    while (!checks.empty() && checks.front() <= now) checks.pop_front();
    const bool tick = now >= next_tick;
    if (tick) {
      next_tick += interval_;
      if (next_tick <= now) next_tick = now + interval_;  // the loop was held up
    }
    bool pinged = false;
    ticking_ = true;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i] != nullptr) pinged |= members_[i]->KeepaliveTick(now, tick);
    }
    ticking_ = false;
    if (pinged) checks.push_back(now + timeout_);
    // Close the gaps sessions left during the tick.
    std::size_t kept = 0;
    for (Session* s : members_) {
      if (s == nullptr) continue;
      s->keepalive_slot_ = kept;
      members_[kept++] = s;
    }
    members_.resize(kept);
  }
  running_ = false;
}

}  // namespace tunnel::multiplex::detail
