// How one log event (a message, a level and typed fields) becomes one line: the agent's local
// "YYYY/MM/DD HH:MM:SS" form, or the server's forms with an RFC 3339 UTC time stamp (text,
// logfmt, JSON) that log collectors read without a parsing rule of their own.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tunnel::base {

enum class LogFormat {
  kLocal,   // 2026/12/17 22:40:05 message key=value  (local time; the agent's fixed form)
  kText,    // 2026-12-17T21:40:05.123Z message key=value
  kLogfmt,  // time=2026-12-17T21:40:05.123Z level=info msg=message key=value
  kJson,    // {"time":"2026-12-17T21:40:05.123Z","level":"info","msg":"message","key":"value"}
};

// "text", "logfmt" or "json", as an operator names the server's formats; nullopt otherwise.
std::optional<LogFormat> LogFormatNamed(std::string_view name);

enum class LogLevel { kInfo, kError };

// Integers a field takes: not bool or char, which in a field are slips rather than counts.
template <class T>
concept LogInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// One field of an event: a string or an integer (a JSON number in the JSON form). Both key and
// a string value are views: a field lives only as long as the call it is passed to. Keys are
// the program's own words (lower_case, no spaces); values may come from peers and are escaped
// by each form as it needs.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  template <LogInteger T>
  LogField(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

// The message and its fields as the text forms write them behind the time stamp:
// "access sub=app peer=127.0.0.2:51234 to_agent=123". A string value that is empty or holds
// spaces, quotes, "=", backslashes or anything but printable ASCII is quoted (base::Quote), so
// no value can split the line or pass for another field.
std::string EventText(std::string_view message, std::span<const LogField> fields);

// 2026-12-17T21:40:05.123Z: UTC, milliseconds.
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);

// The whole line, line feed included. A message's own trailing line feed is dropped; in the
// logfmt and JSON forms line breaks inside it are escaped, and in the server's text form they
// are written as \n and \r, so that each event is one line there.
std::string FormatEvent(LogFormat format, LogLevel level,
                        std::chrono::system_clock::time_point when, std::string_view message,
                        std::span<const LogField> fields);

// text as a JSON string, quotes included: quotes, backslashes and control characters escaped,
// each invalid UTF-8 byte as U+FFFD, and U+2028 and U+2029 escaped for readers that take JSON
// for JavaScript.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tunnel::base
