#include "internal/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
}  // namespace

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FormatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[80];  // room for any value of the fields: no truncation
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(20 + message.size() + 1);
  line += prefix;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(message);
  {
    std::lock_guard lock(SinkMutex());
    if (Sink()) {
      Sink()(line);
      return;
    }
  }
  // One write per line: the kernel keeps a single write(2) to a pipe or terminal whole.
  WriteAll(STDERR_FILENO, line);
}

void LogLimiter::Log(std::string_view message, Clock::time_point now) {
  if (last_ != Clock::time_point{}) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  last_ = now;
  if (tokens_ < 1) {
    ++suppressed_;
    return;
  }
  tokens_ -= 1;
  Flush();
  base::Log(message);
}

void LogLimiter::Flush() {
  if (suppressed_ == 0) return;
  base::Log(summary_prefix_ + std::to_string(suppressed_) + " similar log lines suppressed");
  suppressed_ = 0;
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace tunnel::base
