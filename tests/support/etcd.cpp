/*
 * Runs one real etcd process per object and ends it with the object. Start picks a data directory
 * and two ports, then Launch builds the command line from these members and waits until the log
 * says that clients are served. Directory and ports stay in the object, so Restart can kill the
 * process and call Launch again to bring the same member back.
 */
#include "tests/support/etcd.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tests/support/env.hpp"

namespace tunnel::testsupport {

namespace {
const char* kBinary = "/usr/bin/etcd";
constexpr auto kStartLimit = std::chrono::seconds(20);
}  // namespace

std::unique_ptr<EtcdServer> EtcdServer::Start() {
  if (::access(kBinary, X_OK) != 0) {
    std::fprintf(stderr, "etcd: %s is not installed (Debian's etcd-server)\n", kBinary);
    return nullptr;
  }
  std::unique_ptr<EtcdServer> etcd(new EtcdServer);
  // A port picked this way may be taken by someone else before etcd binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fresh directory for each attempt, so one that failed halfway leaves no data for the next.
    etcd->dir_ = std::make_unique<TempDir>();
    etcd->client_port_ = FreePort();
    etcd->peer_port_ = FreePort();
    // The two listeners need different ports; an equal pair uses up one of the five attempts.
    if (etcd->client_port_ == etcd->peer_port_) continue;
    if (etcd->Launch()) return etcd;
  }
  return nullptr;
}

bool EtcdServer::Launch() {
  const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  process_ = Process::Start(
      {kBinary, "--name", "test", "--data-dir", dir_->File("data"), "--listen-client-urls", client,
       "--advertise-client-urls", client, "--listen-peer-urls", peer,
       "--initial-advertise-peer-urls", peer, "--initial-cluster", "test=" + peer, "--logger",
       "zap", "--log-outputs", "stderr"},
      // A machine's own settings for etcd must not change the test's.
      {{"ETCD_NAME", std::nullopt},
       {"ETCD_DATA_DIR", std::nullopt},
       {"ETCD_LISTEN_CLIENT_URLS", std::nullopt},
       {"ETCD_INITIAL_CLUSTER", std::nullopt}});
  if (!process_) return false;
  // Readiness is read from the log, hence "--log-outputs stderr" above.
  if (process_->WaitForStderr("serving client traffic", kStartLimit)) return true;
  std::fprintf(stderr, "etcd did not start on port %u: %s\n", client_port_,
               process_->Stderr().c_str());
  // A null process_ makes a later Kill return at once.
  process_.reset();
  return false;
}

EtcdServer::~EtcdServer() {
  Kill();
}

void EtcdServer::Kill() {
  if (!process_) return;
  process_->Kill(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
  process_.reset();
}

bool EtcdServer::Restart() {
  Kill();
  return Launch();
}

}  // namespace tunnel::testsupport
