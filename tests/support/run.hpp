// Running coroutines in tests: to completion on the test's own io_context with a time limit of
// their own, and the check that a test left nothing running behind it. Also the handler for
// spawned test tasks whose exception must surface instead of vanishing.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal/base/async/rethrow.hpp"

namespace tunnel::testsupport {

using namespace std::chrono_literals;

// Completion handler for spawned test tasks: a failure surfaces from io_context::run.
inline void Rethrow(std::exception_ptr e) {
  base::RethrowBug(std::move(e));
}

// Runs until fut is ready, other work on ctx (servers, timers) running alongside. Throws when
// limit passes first: a test that hangs fails instead.
template <typename T>
T RunUntilReady(boost::asio::io_context& ctx, std::future<T>& fut,
                std::chrono::steady_clock::duration limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ctx.stop();
      throw std::runtime_error("test coroutine did not finish in time");
    }
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(50ms);
  }
  return fut.get();
}

// Runs aw on ctx until it finishes, within limit.
template <typename T>
T RunCo(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw,
        std::chrono::steady_clock::duration limit = 30s) {
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  return RunUntilReady(ctx, fut, limit);
}

// Runs ctx until cond holds; false when limit passes first, so no wait of a test is unbounded.
[[nodiscard]] inline bool RunUntil(boost::asio::io_context& ctx, const std::function<bool()>& cond,
                                   std::chrono::steady_clock::duration limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(5ms);
  }
  return true;
}

// Lets handlers run for a while, for a background reaction nobody waits on (a teardown's
// close). Not before a check: RunUntil waits for exactly what the check needs.
inline void Settle(boost::asio::io_context& ctx, std::chrono::steady_clock::duration d = 50ms) {
  if (ctx.stopped()) ctx.restart();
  ctx.run_for(d);
}

// Runs every handler that is ready now, and those they make ready, without waiting for timers
// or sockets. In-memory tests use it to let every coroutine run as far as it can.
inline void RunReady(boost::asio::io_context& ctx) {
  if (ctx.stopped()) ctx.restart();
  ctx.poll();
}

// The teardown check: nothing may be left running on ctx (a parked coroutine, a timer, a
// socket operation keeps it from stopping).
inline void ExpectNothingLeftRunning(boost::asio::io_context& ctx) {
  if (ctx.stopped()) ctx.restart();
  ctx.poll();
  EXPECT_TRUE(ctx.stopped()) << "work left running on the io_context";
}

// Polls cond every few milliseconds until it holds or limit passes; false then. For state
// another thread or process changes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::steady_clock::duration limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace tunnel::testsupport
