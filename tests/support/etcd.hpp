// A real etcd for tests: Debian's etcd-server, one member on 127.0.0.1 at free ports, its data
// in a temporary directory removed with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tunnel::testsupport {

class EtcdServer {
 public:
  // Started and answering; nullptr when etcd is missing or does not start (the reason goes to
  // stderr).
  static std::unique_ptr<EtcdServer> Start();
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "http://127.0.0.1:PORT", for clients.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(client_port_); }
  std::uint16_t ClientPort() const { return client_port_; }

  // Ends it at once (SIGKILL): clients see connections refused.
  void Kill();
  // Starts it again on the same ports with the same data, after Kill; false when it does not
  // come back.
  bool Restart();

 private:
  EtcdServer() = default;
  bool Launch();

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t client_port_ = 0;
  std::uint16_t peer_port_ = 0;
};

}  // namespace tunnel::testsupport
