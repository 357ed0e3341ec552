// The completion of a task spawned with co_spawn that handles its own errors: whatever still
// comes out of it as an exception is a bug, so it is rethrown from the completion and ends
// io_context::run() loudly instead of vanishing with the task.
//
//   asio::co_spawn(ex, Serve(std::move(socket)), base::RethrowBug);
#pragma once

#include <exception>

namespace tunnel::base {

inline void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace tunnel::base
