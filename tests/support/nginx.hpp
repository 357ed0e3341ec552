// A real reverse proxy for tests: Debian's nginx with the deployment's own configuration file
// (deploy/nginx/tunnel-server.conf), rewritten only where a test must differ: the listening
// address, the domain, the certificate files and the tunnel server's loopback ports. Runs in the
// foreground from a temporary directory; stopped when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.hpp"

namespace tunnel::testsupport {

class Nginx {
 public:
  struct Options {
    std::string site_conf;  // the deployment's file
    std::string domain;     // replaces tunnel.example.org
    std::string cert_file;  // replace the certificate paths
    std::string key_file;
    std::uint16_t control_port = 0;  // the tunnel server's ports, for 8001 and 8080
    std::uint16_t public_port = 0;
  };

  // nullptr when nginx is missing or does not start (the reason goes to stderr).
  static std::unique_ptr<Nginx> Start(const Options& options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t Port() const { return port_; }  // TLS, on 127.0.0.1, for both names
  std::string ErrorLog() const;

 private:
  Nginx() = default;
  std::unique_ptr<Process> process_;
  std::string dir_;
  std::uint16_t port_ = 0;
};

}  // namespace tunnel::testsupport
