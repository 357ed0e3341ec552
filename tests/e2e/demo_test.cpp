// The one-command demo as a newcomer runs it: it starts the tunnel server, a sample web
// service and the agent, answers through the public address, and on Ctrl-C stops everything it
// started.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::Process;

struct ProcInfo {
  int ppid = 0;
  std::string comm;
  char state = '?';
  unsigned long long start = 0;  // start time in clock ticks: tells a reused pid apart
};

std::optional<ProcInfo> ReadProc(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses.
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo info;
  info.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  info.state = fields[0][0];
  info.ppid = std::stoi(fields[1]);
  info.start = std::stoull(fields[19]);  // field 22 of the whole line
  return info;
}

// Every process below root right now, by pid.
std::map<int, ProcInfo> Descendants(int root) {
  std::map<int, ProcInfo> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      if (auto info = ReadProc(static_cast<int>(pid))) all[static_cast<int>(pid)] = *info;
    }
    closedir(d);
  }
  std::map<int, ProcInfo> below;
  std::set<int> frontier = {root};
  while (!frontier.empty()) {
    std::set<int> next;
    for (const auto& [pid, info] : all) {
      if (frontier.count(info.ppid) != 0 && below.count(pid) == 0) {
        below[pid] = info;
        next.insert(pid);
      }
    }
    frontier = next;
  }
  return below;
}

bool StillRunning(int pid, const ProcInfo& was) {
  auto now = ReadProc(pid);
  return now && now->start == was.start && now->state != 'Z';
}

bool HasComm(const std::map<int, ProcInfo>& procs, const std::string& comm) {
  for (const auto& [pid, info] : procs) {
    if (info.comm.find(comm) != std::string::npos) return true;
  }
  return false;
}

// GET / with the Host header; the visitor ends its side after the request, and everything
// that comes back until the end is the answer.
std::string Fetch(std::uint16_t port, const std::string& host) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got;
}

bool Accepts(std::uint16_t port) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(Demo, ServesThroughTheTunnelAndStopsEverythingOnInterrupt) {
  const std::string agent_bin = TUNNEL_AGENT_BIN;
  const std::string suffix = "/cmd/agent/tunnel-agent";
  ASSERT_GT(agent_bin.size(), suffix.size());
  const std::string build = agent_bin.substr(0, agent_bin.size() - suffix.size());
  ASSERT_EQ(std::string(TUNNEL_SERVER_BIN), build + "/cmd/server/tunnel-server");

  const std::uint16_t control = FreePort(), visitors = FreePort(), local = FreePort();
  std::map<std::string, std::optional<std::string>> env = {
      {"DEMO_CONTROL_PORT", std::to_string(control)},
      {"DEMO_PUBLIC_PORT", std::to_string(visitors)},
      {"DEMO_LOCAL_PORT", std::to_string(local)},
  };
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  auto demo =
      Process::Start({"bash", std::string(TUNNEL_SOURCE_DIR) + "/scripts/demo.sh", build}, env);
  ASSERT_NE(demo, nullptr);
  ASSERT_TRUE(demo->WaitForStdout("demo: ready.", 90s)) << "stdout:\n"
                                                        << demo->Stdout() << "\nstderr:\n"
                                                        << demo->Stderr();
  // The demo showed the page it fetched through the tunnel.
  EXPECT_NE(demo->Stdout().find("Hello through the tunnel!"), std::string::npos) << demo->Stdout();
  // ...at the first attempt: the request waited for the sample site, so no error came before it.
  EXPECT_EQ(demo->Stderr().find("curl:"), std::string::npos) << demo->Stderr();

  // What it started, recorded while it runs.
  std::map<int, ProcInfo> started;
  for (int i = 0; i < 50; ++i) {
    for (const auto& [pid, info] : Descendants(demo->pid())) started.emplace(pid, info);
    if (HasComm(started, "tunnel-server") && HasComm(started, "tunnel-agent") &&
        HasComm(started, "python") && HasComm(started, "tail")) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(HasComm(started, "tunnel-server"));
  EXPECT_TRUE(HasComm(started, "tunnel-agent"));
  EXPECT_TRUE(HasComm(started, "python"));

  const std::string port = std::to_string(visitors);
  const std::string page = Fetch(visitors, "demo.localhost:" + port);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.0 200 OK") << page;
  EXPECT_NE(page.find("<h1>Hello through the tunnel!</h1>"), std::string::npos) << page;
  EXPECT_EQ(Fetch(visitors, "nobody.localhost:" + port).substr(0, 24), "HTTP/1.1 502 Bad Gateway");

  demo->Kill(SIGINT);
  ASSERT_EQ(demo->Wait(30s), 0) << demo->Stdout() << demo->Stderr();
  EXPECT_NE(demo->Stdout().find("demo: stopped"), std::string::npos) << demo->Stdout();
  for (const auto& [pid, info] : started) {
    if (StillRunning(pid, info)) {
      ADD_FAILURE() << "left running: " << pid << " (" << info.comm << ")";
      ::kill(pid, SIGKILL);  // not to leave it behind the test as well
    }
  }
  for (std::uint16_t p : {control, visitors, local}) EXPECT_FALSE(Accepts(p)) << p;
}

}  // namespace
}  // namespace tunnel
