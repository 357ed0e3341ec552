// Durations given on the command line: whole numbers with units, "500ms", "60s", "15m", "1h30m",
// or "0"; a bare number counts as seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tunnel::server {

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace tunnel::server
