// The test's surroundings: environment variables set for a scope, a loopback port where
// nothing listens (or where nothing answers), and a port that was free a moment ago.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tunnel::testsupport {

// Sets (or with nullopt unsets) an environment variable for its lifetime, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A port on 127.0.0.1 held by a bound socket for the object's lifetime, so no one else takes it.
// Not listening: a connection is refused. Listening (listen_too): the kernel completes the TCP
// handshake and nobody ever answers.
class ClosedPort {
 public:
  explicit ClosedPort(bool listen_too = false);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that was free when asked; for programs that must be given a port to
// listen on. Another process may take it in between, which a test run on one machine accepts.
std::uint16_t FreePort();

}  // namespace tunnel::testsupport
