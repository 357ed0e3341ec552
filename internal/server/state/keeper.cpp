/*
 * Changed writes at once or starts a single delayed write that covers the changes made until it
 * begins, and Flush brings a waiting write forward. These paths meet in Write, which takes
 * write_mu_ before mu_.
 */
#include "internal/server/state/keeper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunnel::server {
namespace asio = boost::asio;

void StateKeeper::Changed(bool now) {
  if (now) {
    (void)Write();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (scheduled_) return;
    scheduled_ = true;
  }
  // The captured shared_ptr keeps the keeper alive through the wait, so a shared_ptr must already
  // own it.
  asio::co_spawn(
      ex_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        asio::steady_timer timer(self->ex_, self->delay_);
        co_await timer.async_wait(asio::use_awaitable);
        (void)self->Write();
      },
      asio::detached);
}

base::Error StateKeeper::Flush() {
  {
    std::lock_guard lock(mu_);
    if (!scheduled_) return {};
  }
  return Write();
}

base::Error StateKeeper::Write() {
  std::lock_guard write_lock(write_mu_);
  {
    // Cleared before the snapshot: a change after this point schedules a write of its own.
    std::lock_guard lock(mu_);
    scheduled_ = false;
  }
  // mu_ is free here: a slow disk doesn't block a delayed Changed.
  base::Error err = file_.Save(snapshot_());
  if (err) {
    std::lock_guard lock(mu_);
    log_.Log("could not save: " + err.Message());
  }
  return err;
}

}  // namespace tunnel::server
