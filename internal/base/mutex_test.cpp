// The coroutine lock: holders in arrival order, a waiter that gives up at its deadline is
// passed over, and an untimed wait leaves nothing behind once the lock is handed on.
#include "internal/base/async/mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

namespace tunnel::base {
namespace {

using namespace std::chrono_literals;

// Takes the lock, notes its name, holds the lock across a few turns of the loop, lets go.
asio::awaitable<void> Holder(AsyncMutex& mu, std::vector<std::string>& order, std::string name,
                             Clock::time_point deadline = Clock::time_point::max()) {
  bool got = co_await mu.Lock(deadline);
  LockGuard guard(mu, got);
  order.push_back(got ? name : name + " gave up");
  for (int i = 0; i < 3 && got; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutexTest, HoldersInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex mu;
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c", "d"})
    asio::co_spawn(ctx, Holder(mu, order, name), asio::use_future);
  ctx.run();  // returns only once nothing waits any more
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(mu.Locked());
}

TEST(AsyncMutexTest, AWaiterPastItsDeadlineIsPassedOver) {
  asio::io_context ctx;
  AsyncMutex mu;
  std::vector<std::string> order;
  auto held = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        bool got = co_await mu.Lock();
        LockGuard guard(mu, got);
        order.push_back("holder");
        // Held well past the impatient waiter's deadline.
        asio::steady_timer t(ctx, 200ms);
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::use_future);
  asio::co_spawn(ctx, Holder(mu, order, "impatient", Clock::now() + 20ms), asio::use_future);
  asio::co_spawn(ctx, Holder(mu, order, "patient"), asio::use_future);
  ctx.run();
  held.get();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "impatient gave up", "patient"}));
  EXPECT_FALSE(mu.Locked());
}

}  // namespace
}  // namespace tunnel::base
