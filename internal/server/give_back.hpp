// Memory the allocator keeps after a load has gone: freed blocks stay in the malloc arenas (one
// per loop thread) and count as resident until something hands them back to the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace tunnel::server {

// Every period, looks at the bytes the allocator holds free; once they have grown by step
// since the least seen after the last give-back (a load came and went), gives the free pages
// back to the system (malloc_trim). Runs until its loop is destroyed.
boost::asio::awaitable<void> GiveBackFreedMemory(std::chrono::steady_clock::duration period,
                                                 std::size_t step);

}  // namespace tunnel::server
