/*
 * Changes environment variables for a scope and picks loopback ports by binding to port 0 and
 * reading back the kernel's choice; a held port and a free one differ only in when that socket
 * closes.
 */
#include "tests/support/env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace tunnel::testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate getenv's pointer; a variable set to ""
  // still counts as set.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Scopes on the same name must end in reverse order, or an older value wins.
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

namespace {
// A socket bound to 127.0.0.1 on a port the kernel picks; -1 on failure.
int BindLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero here, so getsockname must follow bind to learn the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

ClosedPort::ClosedPort(bool listen_too) {
  fd_ = BindLoopback(&port_);
  if (fd_ >= 0 && listen_too) ::listen(fd_, 8);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t FreePort() {
  std::uint16_t port = 0;
  int fd = BindLoopback(&port);
  // The socket never listened or connected, so the port can be bound again at once; on failure the
  // result is 0.
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tunnel::testsupport
