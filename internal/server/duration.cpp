/*
 * Reads a duration as whole seconds when the text is all digits, or else as number-and-unit pairs
 * whose milliseconds are summed, and gives nullopt for anything it can't read to the end.
 */
#include "internal/server/duration.hpp"

#include <algorithm>
#include <string>

namespace tunnel::server {

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  using std::chrono::milliseconds;
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return std::nullopt;
    return milliseconds(std::stoll(std::string(text)) * 1000);
  }
  milliseconds total{0};
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // No digits here means a sign, a space or a unit without its number. Nine digits at most keep
    // stoll from throwing and n times an hour's 3600000 within 64 bits.
    if (digits == 0 || digits > 9) return std::nullopt;
    const long long n = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    long long unit_ms = 0;
    // Tested before "m", or "5ms" would read as five minutes and then fail on the "s".
    if (text.starts_with("ms")) {
      unit_ms = 1;
      text.remove_prefix(2);
    } else if (text.starts_with("h")) {
      unit_ms = 3600 * 1000;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit_ms = 60 * 1000;
      text.remove_prefix(1);
    } else if (text.starts_with("s")) {
      unit_ms = 1000;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    // "1h30m" adds 3600000 and 1800000, giving 5400000.
    total += milliseconds(n * unit_ms);
  }
  return total;
}

}  // namespace tunnel::server
