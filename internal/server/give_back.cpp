#include "internal/server/give_back.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace tunnel::server {
namespace asio = boost::asio;

asio::awaitable<void> GiveBackFreedMemory(std::chrono::steady_clock::duration period,
                                          std::size_t step) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Pages handed back stay counted as free blocks, so the test is against a low mark: free
  // bytes that grew since the least seen were in use in between, and are resident again.
  std::size_t low = std::numeric_limits<std::size_t>::max();
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::size_t free_bytes = mallinfo2().fordblks;
    low = std::min(low, free_bytes);
    if (free_bytes < low + step) continue;
    malloc_trim(0);
    low = mallinfo2().fordblks;
  }
}

}  // namespace tunnel::server
