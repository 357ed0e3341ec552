// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" in local time on standard error, each
// line written with one system call so lines of concurrent tasks and threads never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace tunnel::base {

void Log(std::string_view message);

// Writes the line, then exits with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

// The line as Log would write it (prefix and line feed included).
std::string FormatLogLine(std::string_view message);

// Tests redirect finished lines here; an empty function restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Writes text to a file descriptor in full, retrying short writes; used for unprefixed output
// (usage text, pairing console) so that nothing is buffered.
void WriteAll(int fd, std::string_view text);

}  // namespace tunnel::base
