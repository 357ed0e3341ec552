/*
 * Turns messages into finished lines and hands each to the sink if one is set, otherwise to
 * standard error. Log, LogEvent and Fatal share this path: format in the current form, then Write.
 * A mutex guards the sink, and the form is a separate atomic. LogLimiter stands in front with a
 * token bucket and takes no lock for its own state, so calls on one limiter must not overlap.
 */
#include "internal/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tunnel::base {
namespace {
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
std::atomic<LogFormat>& Format() {
  static std::atomic<LogFormat> format{LogFormat::kLocal};
  return format;
}

void Write(const std::string& line) {
  {
    std::lock_guard lock(SinkMutex());
    if (Sink()) {
      // The sink runs with the mutex held, so it must not log or call SetLogSink itself.
      Sink()(line);
      return;
    }
  }
  // One write per line: the kernel keeps a single write(2) to a pipe or terminal whole.
  WriteAll(STDERR_FILENO, line);
}
}  // namespace

void SetLogFormat(LogFormat format) {
  Format().store(format, std::memory_order_relaxed);
}

LogFormat CurrentLogFormat() {
  return Format().load(std::memory_order_relaxed);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before a byte was written, so try again; any other error drops the rest
      // without a report.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FormatLogLine(std::string_view message) {
  return FormatEvent(CurrentLogFormat(), LogLevel::kInfo, std::chrono::system_clock::now(), message,
                     {});
}

void Log(std::string_view message) {
  Write(FormatLogLine(message));
}

void LogEvent(std::string_view message, std::span<const LogField> fields, LogLevel level) {
  Write(FormatEvent(CurrentLogFormat(), level, std::chrono::system_clock::now(), message, fields));
}

void LogLimiter::Log(std::string_view message, std::span<const LogField> fields,
                     Clock::time_point now) {
  // A zero last_ marks the first call, when the bucket is still full. Later, at 2 per second, half
  // a second adds one token, up to burst_.
  if (last_ != Clock::time_point{}) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  // Moves on for suppressed lines too, since their elapsed time has just been credited and would
  // otherwise count twice.
  last_ = now;
  if (tokens_ < 1) {
    ++suppressed_;
    return;
  }
  tokens_ -= 1;
  Flush();
  base::LogEvent(message, fields);
}

void LogLimiter::Flush() {
  if (suppressed_ == 0) return;
  base::Log(summary_prefix_ + std::to_string(suppressed_) + " similar log lines suppressed");
  suppressed_ = 0;
}

void Fatal(std::string_view message) {
  LogEvent(message, {}, LogLevel::kError);
  // Skips destructors and exit handlers; the line has already been handed over by then.
  std::_Exit(1);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace tunnel::base
