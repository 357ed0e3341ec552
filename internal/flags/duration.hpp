// Durations given on the command line: whole numbers with units, "500ms", "60s", "15m", "1h30m",
// or "0"; a bare number counts as seconds. Defined here in the header so that code reading a
// duration without a flag set needs no link to the flags library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel::flags {

// Anything longer would not fit a steady_clock duration (nanoseconds in 64 bits, about 292
// years); refusing it here keeps every conversion after parsing exact.
inline constexpr std::chrono::milliseconds kMaxDuration{INT64_MAX / 1'000'000};

inline std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  using std::chrono::milliseconds;
  // At most 9 digits per number: a product with the longest unit stays far inside 64 bits.
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

  if (text.empty()) return std::nullopt;
  std::size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits == text.size()) {
    auto n = number(text);
    if (!n) return std::nullopt;
    return milliseconds(*n * 1000);
  }
  milliseconds total{0};
  while (!text.empty()) {
    digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    auto n = number(text.substr(0, digits));
    if (!n) return std::nullopt;
    text.remove_prefix(digits);
    std::int64_t unit_ms = 0;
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
    total += milliseconds(*n * unit_ms);
    if (total > kMaxDuration) return std::nullopt;
  }
  return total;
}

// The shortest text ParseDuration reads back as d, in whole units: "1h30m", "10s", "250ms", "0".
// Parts below a millisecond are dropped.
inline std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t ms = duration_cast<milliseconds>(d).count();
  if (ms <= 0) return "0";
  std::string out;
  static constexpr struct {
    std::int64_t ms;
    const char* name;
  } kUnits[] = {{3'600'000, "h"}, {60'000, "m"}, {1000, "s"}, {1, "ms"}};
  for (const auto& unit : kUnits) {
    if (ms >= unit.ms) {
      out += std::to_string(ms / unit.ms) + unit.name;
      ms %= unit.ms;
    }
  }
  return out;
}

}  // namespace tunnel::flags
