/*
 * Starts a child with posix_spawnp and drains its two output pipes on a thread each, so that the
 * child does not stall on a full pipe. Two locks split the work: mu_ covers the captured text,
 * with cv_ signalling new data or the end of a stream, and wait_mu_ covers reaping, so that no
 * signal goes to a pid already reaped. The destructor depends on order: reap the child, let the
 * readers finish, stop them, join them, and only then close the stop pipe.
 */
#include "tests/support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace tunnel::testsupport {

namespace {

// Matches do not overlap: "aa" is found twice in "aaaa". An empty needle would match at the same
// place for ever, so it counts as 0.
int CountOccurrences(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Inherited entries named in env are left out first, so a set variable is not listed twice and an
// unset one is gone. With {A: "1", B: nullopt}, the child gets A=1 and no B.
std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn
// call returns. The closing null marks the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<Process> Process::Start(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) return nullptr;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the copies that dup2 makes for
  // standard output and error do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return nullptr;
  }

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnvironment(env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_envs = CStrings(envs);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  // The child starts with default signal dispositions and nothing blocked, whatever the test
  // process has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_envs.data());
  // The write ends are closed below whatever the result: while the parent held one, its reader
  // would not see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return nullptr;
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // Must exist before the threads start, since they read it without a lock. If it cannot be made,
  // the readers poll their output pipe alone.
  if (::pipe2(p->stop_pipe_, O_CLOEXEC) != 0) {
    p->stop_pipe_[0] = p->stop_pipe_[1] = -1;
  }
  p->out_.reader =
      std::thread([raw = p.get(), fd = out_pipe[0]] { raw->ReadLoop(fd, &raw->out_); });
  p->err_.reader =
      std::thread([raw = p.get(), fd = err_pipe[0]] { raw->ReadLoop(fd, &raw->err_); });
  return p;
}

void Process::ReadLoop(int fd, Capture* capture) {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int nfds = stop_pipe_[0] >= 0 ? 2 : 1;
    int r = ::poll(fds, nfds, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop byte is left unread, so a single one wakes both readers.
    if (nfds == 2 && fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    // A hangup also lands here: read returns what is left and then 0, which ends the loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    capture->data.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  capture->ended = true;
  cv_.notify_all();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(wait_mu_);
      if (!status_) {
        int st = 0;
        // Does not block, so wait_mu_ is held only briefly and Kill can get in between polls.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
          status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
        } else if (r < 0 && errno != EINTR) {
          status_ = -1;  // not our child any more; nothing sensible to report
        }
      }
      if (status_) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The last bytes the child wrote may still be in the pipes.
  WaitForOutputEnd(std::chrono::seconds(5));
  std::lock_guard lock(wait_mu_);
  return status_;
}

void Process::Kill(int sig) {
  std::lock_guard lock(wait_mu_);
  // Once reaped, the pid may belong to someone else.
  if (!status_) ::kill(pid_, sig);
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_.data;
}

bool Process::WaitFor(Capture& capture, const std::string& needle,
                      std::chrono::milliseconds timeout, int count) {
  std::unique_lock lock(mu_);
  // The end of the stream also stops the wait, so the count is taken again, still under the lock,
  // to tell success from a stream that ended short.
  return cv_.wait_for(lock, timeout, [&] {
    return CountOccurrences(capture.data, needle) >= count || capture.ended;
  }) && CountOccurrences(capture.data, needle) >= count;
}

bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout,
                            int count) {
  return WaitFor(err_, needle, timeout, count);
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout,
                            int count) {
  return WaitFor(out_, needle, timeout, count);
}

bool Process::WaitForOutputEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.ended && err_.ended; });
}

Process::~Process() {
  {
    std::lock_guard lock(wait_mu_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = 128 + SIGKILL;
    }
  }
  // Gives the readers time to reach end of file; after that the stop byte frees one whose pipe a
  // grandchild still holds.
  WaitForOutputEnd(std::chrono::seconds(2));
  if (stop_pipe_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  CloseFd(stop_pipe_[0]);
  CloseFd(stop_pipe_[1]);
}

long RssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Matches only at the start of the line. stol skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenFds(int pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  // The listing includes "." and "..", so 5 entries mean 3 descriptors.
  return n - 2;
}

}  // namespace tunnel::testsupport
