// The parser lives with the flags that read durations; the server's tests know it by this name.
#pragma once

#include "internal/flags/duration.hpp"

namespace tunnel::server {

using flags::ParseDuration;

}  // namespace tunnel::server
