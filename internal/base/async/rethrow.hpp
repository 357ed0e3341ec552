// The completion of a task that handles its own errors: an exception escaping it is a bug, so
// it is rethrown and ends the loop's run() instead of vanishing.
#pragma once

#include <exception>

namespace tunnel::base {

inline void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace tunnel::base
