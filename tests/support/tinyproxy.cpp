/*
 * Runs a real tinyproxy process for a test. Start picks a free loopback port, writes a config for
 * it into a temporary directory, launches the binary and tries to connect until the port accepts
 * or the process exits. Each failed attempt starts over with a new port and a rewritten config, up
 * to five times. The returned object owns both the process and the directory, and its destructor
 * ends them in that order.
 */
#include "tests/support/tinyproxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tunnel::testsupport {

namespace {

const char* kBinary = "/usr/bin/tinyproxy";

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. Closing
// the socket gives the port up again, so the number is a likely candidate and not a reservation.
// Returns 0 when bind or getsockname fails.
std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Tinyproxy> Tinyproxy::Start(const Options& options) {
  if (::access(kBinary, X_OK) != 0) {
    std::fprintf(stderr, "tinyproxy: %s is not installed\n", kBinary);
    return nullptr;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-tinyproxy-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;

  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy);
  // Set before anything else can fail, so that an early return destroys the object and its
  // destructor removes the directory.
  proxy->dir_ = tmpl;
  // A port picked this way may be taken by someone else before tinyproxy binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    proxy->port_ = FreeLoopbackPort();
    std::ofstream conf(proxy->dir_ + "/tinyproxy.conf", std::ios::trunc);
    conf << "Port " << proxy->port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "MaxClients 50\n"
         << "LogLevel Connect\n"
         << "LogFile \"" << proxy->dir_ << "/tinyproxy.log\"\n"
         << "Allow 127.0.0.1\n"
         << "DisableViaHeader Yes\n";
    if (!options.user.empty())
      conf << "BasicAuth " << options.user << " " << options.password << "\n";
    for (auto p : options.connect_ports) conf << "ConnectPort " << p << "\n";
    // Closing flushes the config to disk before the child process opens it.
    conf.close();

    // With -d tinyproxy stays in the foreground, so the process held here is the proxy itself.
    proxy->process_ = Process::Start({kBinary, "-d", "-c", proxy->dir_ + "/tinyproxy.conf"});
    if (!proxy->process_) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepting(proxy->port_)) return proxy;
      // The wait is also the 20 ms pause between connection attempts.
      if (proxy->process_->Wait(std::chrono::milliseconds(20)).has_value()) break;  // it gave up
    }
    std::fprintf(stderr, "tinyproxy did not start on port %u: %s\n", proxy->port_,
                 proxy->process_->Stderr().c_str());
    proxy->process_.reset();
  }
  return nullptr;
}

Tinyproxy::~Tinyproxy() {
  // The process goes before its directory, since it has its log file open there.
  process_.reset();  // kills it
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Tinyproxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::UrlWithCredentials(const std::string& user,
                                          const std::string& password) const {
  // Both parts go in unencoded, so a caller whose password holds a character such as @ must
  // percent-encode it first.
  return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::Log() const {
  std::ifstream f(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tunnel::testsupport
