// A real HTTP proxy for tests: Debian's tinyproxy, started on a free loopback port with a
// config of its own in a temporary directory, optionally asking for Basic credentials and
// optionally limiting the ports it will CONNECT to. Stopped when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tunnel::testsupport {

class Tinyproxy {
 public:
  struct Options {
    std::string user;  // with password: Basic authentication required
    std::string password;
    std::vector<std::uint16_t> connect_ports;  // empty: CONNECT to any port
  };

  // nullptr when tinyproxy is not installed or would not start (the reason goes to stderr).
  static std::unique_ptr<Tinyproxy> Start(const Options& options);
  static std::unique_ptr<Tinyproxy> Start() { return Start(Options{}); }
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", and the same with "user:password@" in front of the host.
  std::string Url() const;
  std::string UrlWithCredentials(const std::string& user, const std::string& password) const;
  // What tinyproxy has logged so far (one line per connection and request).
  std::string Log() const;

 private:
  Tinyproxy() = default;
  std::unique_ptr<Process> process_;
  std::string dir_;
  std::uint16_t port_ = 0;
};

}  // namespace tunnel::testsupport
