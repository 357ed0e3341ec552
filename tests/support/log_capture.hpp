// The program's log lines, captured while the object lives (from every thread), so a test can
// check what a user would read on standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log.hpp"

namespace tunnel::testsupport {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Contains(std::string_view part) {
    std::lock_guard lock(mu_);
    return text_.find(part) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tunnel::testsupport
