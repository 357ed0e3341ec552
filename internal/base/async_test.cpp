/*
 * Checks the coroutine helpers on an io_context that each test creates and runs on its own thread.
 * Spawned coroutines make no progress until run(), which returns once no work is left, so the
 * expectations after it see final results. Through use_future a coroutine's result waits for
 * get(), while an exception from a TaskGroup task comes out of run() itself. Only the wake list
 * test brings in further threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "internal/base/async/event.hpp"
#include "internal/base/async/rethrow.hpp"
#include "internal/base/async/task_group.hpp"
#include "internal/base/async/wake_list.hpp"

namespace tunnel::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(EventTest, SetBeforeWaitIsNotLostAndDeadlineEndsAWait) {
  asio::io_context ctx;
  Event ev(ctx.get_executor());
  // co_spawn keeps this function object until its coroutine ends, so the captures stay valid here.
  auto timed = asio::co_spawn(
      ctx, [&]() -> asio::awaitable<bool> { co_return co_await ev.Wait(Clock::now() + 20ms); },
      asio::use_future);
  ctx.run();
  EXPECT_FALSE(timed.get());

  // A run() that ran out of work leaves the context stopped. Without restart() the next run()
  // would return at once and after.get() would block.
  ctx.restart();
  ev.Set();
  auto after = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<bool> {
        // Both waits rest on the one Set above: the event is expected to stay set after a wait.
        co_await ev.Wait();
        co_return co_await ev.Wait(Clock::now() + 10s);
      },
      asio::use_future);
  ctx.run();
  EXPECT_TRUE(after.get());
}

TEST(TaskGroupTest, WaitReturnsOnceEveryTaskHasEnded) {
  asio::io_context ctx;
  TaskGroup group(ctx.get_executor());
  int finished = 0;
  // State goes in as parameters: the captures of a lambda called on the spot die with it.
  auto task = [](int& done, int i) -> asio::awaitable<void> {
    // Delays of 5, 10 and 15 ms end the tasks one by one, so a Wait that returned at the first end
    // would see a count of 2.
    co_await Sleep(std::chrono::milliseconds(5 * (i + 1)));
    ++done;
  };
  for (int i = 0; i < 3; ++i) group.Spawn(task(finished, i));
  EXPECT_EQ(group.Count(), 3u);
  // No count of this group can be 99, so a waiter that never resumed fails the check below.
  std::size_t seen_after_wait = 99;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await group.Wait();
        seen_after_wait = group.Count();
      },
      RethrowBug);
  ctx.run();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(seen_after_wait, 0u);
}

TEST(TaskGroupTest, ATaskExceptionEndsRunInsteadOfVanishing) {
  asio::io_context ctx;
  TaskGroup group(ctx.get_executor());
  group.Spawn([]() -> asio::awaitable<void> {
    throw std::logic_error("bug");
    // Makes the lambda a coroutine. Without it the throw would leave the plain call, before Spawn
    // had a task.
    co_return;
  }());
  EXPECT_THROW(ctx.run(), std::logic_error);
  EXPECT_EQ(group.Count(), 0u);
}

// A waiter on one loop sees changes other threads make, however they interleave with it: it
// parks only after looking under the list's lock, and each change wakes it after. A condition
// that never comes true ends at the deadline.
TEST(WakeListTest, ChangesOnOtherThreadsWakeAWaiterAndADeadlineEndsIt) {
  asio::io_context io;
  WakeList list;
  std::atomic<int> count{3};
  auto wait = [&](std::function<bool()> done, WakeList::Clock::duration limit) {
    return asio::co_spawn(
        io,
        [&list, done, limit]() -> asio::awaitable<bool> {
          co_return co_await list.WaitUntil(done, WakeList::Clock::now() + limit);
        },
        asio::use_future);
  };
  auto zero = wait([&] { return count.load() == 0; }, 30s);
  auto never = wait([] { return false; }, 50ms);
  std::vector<std::thread> changers;
  for (int i = 0; i < 3; ++i) {
    changers.emplace_back([&] {
      // The count changes before the wake. The other way round, the waiter could look, see the old
      // count and park with no wake to follow.
      --count;
      list.Wake();
    });
  }
  io.run();
  for (auto& t : changers) t.join();
  EXPECT_TRUE(zero.get());
  EXPECT_FALSE(never.get());
}

}  // namespace
}  // namespace tunnel::base
