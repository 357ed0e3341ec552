/*
 * Reads the process's open-files limit and lifts the soft value to the hard one, which needs no
 * privilege; equal values are left alone.
 */
#include "internal/base/rlimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tunnel::base {

Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    // Saved first, because building the message may change errno.
    int e = errno;
    return Error(std::string("getrlimit: ") + std::strerror(e),
                 std::error_code(e, std::generic_category()));
  }
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    int e = errno;
    return Error(std::string("setrlimit: ") + std::strerror(e),
                 std::error_code(e, std::generic_category()));
  }
  return {};
}

}  // namespace tunnel::base
