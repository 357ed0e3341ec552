// A child process for end-to-end tests: started with its own argv and environment, its standard
// output and error captured by background threads so a test can wait for a line to appear, for
// the exit status, or kill it. Standard input is /dev/null.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tunnel::testsupport {

class Process {
 public:
  // argv[0] is the program path. env: variables to set (value) or unset (nullopt) on top of the
  // current environment. Returns nullptr when the program cannot be started.
  static std::unique_ptr<Process> Start(
      const std::vector<std::string>& argv,
      const std::map<std::string, std::optional<std::string>>& env = {});

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills (SIGKILL) and reaps if still running

  // Exit status, 128+signal if killed by a signal; nullopt on timeout. Once the process has
  // ended, waits a little for its output to be read in full, so Stdout()/Stderr() are complete.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int sig = SIGKILL);

  // All captured so far.
  std::string Stdout();
  std::string Stderr();

  // Waits until the captured stderr/stdout holds needle at least count times (non-overlapping).
  // Returns false on timeout, or as soon as the stream has ended without enough occurrences.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout, int count = 1);
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout, int count = 1);

  int pid() const { return pid_; }

 private:
  struct Capture {
    std::string data;
    bool ended = false;
    std::thread reader;
  };

  Process() = default;
  void ReadLoop(int fd, Capture* capture);
  bool WaitFor(Capture& capture, const std::string& needle, std::chrono::milliseconds timeout,
               int count);
  bool WaitForOutputEnd(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  std::mutex wait_mu_;         // serialises reaping

  std::mutex mu_;  // guards both captures' data and ended
  std::condition_variable cv_;
  Capture out_;
  Capture err_;
  int stop_pipe_[2] = {-1, -1};  // written to make the readers give up (grandchildren may hold
                                 // the output pipes open for ever)
};

// What a running process holds, read from /proc: resident memory in KiB (-1 when unreadable)
// and open descriptors.
long RssKiB(int pid);
int OpenFds(int pid);

}  // namespace tunnel::testsupport
