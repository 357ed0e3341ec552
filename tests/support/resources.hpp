// What a process holds, for tests that check a long run returns to where it started: open
// descriptors, threads and resident memory, read from /proc, and a reading taken once the
// numbers have stopped moving (connections of an ended session close in their own time).
#pragma once

#include <dirent.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/process.hpp"

namespace tunnel::testsupport {

// Threads of a process: the entries of /proc/<pid>/task; 0 when it cannot be read.
inline int Threads(int pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

struct Resources {
  int fds = 0;
  int threads = 0;
  long rss_kib = 0;
  bool operator==(const Resources&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Resources& r) {
  return out << r.fds << " descriptors, " << r.threads << " threads, " << r.rss_kib
             << " KiB resident";
}

inline Resources Sample(int pid) {
  return {OpenFds(pid), Threads(pid), RssKiB(pid)};
}

// Samples every 50 ms until descriptors and threads agree five times in a row and resident
// memory has moved by at most slack_kib over those samples, for at most limit; returns the
// last sample (unsettled when the limit passed first, which the caller's bounds then judge).
inline Resources SettledSample(int pid, long slack_kib = 256,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + limit;
  Resources first = Sample(pid);
  Resources last = first;
  int same = 1;
  while (same < 5 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    Resources now = Sample(pid);
    const bool steady = now.fds == first.fds && now.threads == first.threads &&
                        now.rss_kib - first.rss_kib <= slack_kib &&
                        first.rss_kib - now.rss_kib <= slack_kib;
    if (steady) {
      ++same;
    } else {
      first = now;
      same = 1;
    }
    last = now;
  }
  return last;
}

}  // namespace tunnel::testsupport
