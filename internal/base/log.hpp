// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" in local time on standard error unless
// the program picks another form (log_format.hpp), each line written with one system call so
// lines of concurrent tasks and threads never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log_format.hpp"

namespace tunnel::base {

// The form of every line from now on; LogFormat::kLocal until a program sets another. Set it
// once, at start, before other threads log.
void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();

void Log(std::string_view message);

// An event with fields of its own: in the text forms "message key=value ...", in logfmt and
// JSON each field under its key.
void LogEvent(std::string_view message, std::span<const LogField> fields,
              LogLevel level = LogLevel::kInfo);
inline void LogEvent(std::string_view message, std::initializer_list<LogField> fields,
                     LogLevel level = LogLevel::kInfo) {
  LogEvent(message, std::span(fields.begin(), fields.size()), level);
}

// Writes the line (level error), then exits with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

// The line as Log would write it (prefix and line feed included).
std::string FormatLogLine(std::string_view message);

// Tests redirect finished lines here; an empty function restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Writes text to a file descriptor in full, retrying short writes; used for unprefixed output
// (usage text, pairing console) so that nothing is buffered.
void WriteAll(int fd, std::string_view text);

// For lines a peer can cause at will, one per frame it sends: a flood must not become a flood
// of writes to standard error, which blocks the whole program once stderr is a full pipe. Up to
// `burst` lines go out at once, then `per_second`; the rest are counted, and the count is
// logged as one line (summary_prefix + "N similar log lines suppressed") before the next line
// that goes out, or by Flush(). Lines that do go out are whole, as with Log.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  LogLimiter(std::string summary_prefix, std::size_t burst, std::size_t per_second)
      : summary_prefix_(std::move(summary_prefix)),
        burst_(static_cast<double>(burst)),
        rate_(static_cast<double>(per_second)),
        tokens_(static_cast<double>(burst)) {}

  void Log(std::string_view message, Clock::time_point now = Clock::now()) {
    Log(message, {}, now);
  }
  void Log(std::string_view message, std::span<const LogField> fields,
           Clock::time_point now = Clock::now());
  void Flush();
  std::size_t Suppressed() const { return suppressed_; }

 private:
  std::string summary_prefix_;
  double burst_;
  double rate_;
  double tokens_;
  Clock::time_point last_{};
  std::size_t suppressed_ = 0;
};

}  // namespace tunnel::base
