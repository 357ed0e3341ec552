// The built tunnel-agent and the development server with a bad network between them (a relay
// that delays, rate-limits and blackholes), as agents meet it in the field: pages and downloads
// over a slow link arrive intact, a dead link is noticed by the keepalive and healed by a
// reconnect, and a server that comes back elsewhere is found again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/server.hpp"
#include "tests/support/fetch.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/link_proxy.hpp"
#include "tests/support/process.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::LinkProxy;
using testsupport::Process;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "field-token";
constexpr char kSubdomain[] = "field";

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

std::string RandomText(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::unique_ptr<Process> StartAgent(std::uint16_t server_port, std::uint16_t local_port) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  auto p = Process::Start(
      {TUNNEL_AGENT_BIN, "-server", "127.0.0.1:" + std::to_string(server_port), "-local",
       "127.0.0.1:" + std::to_string(local_port), "-subdomain", kSubdomain, "-token", kToken},
      env);
  EXPECT_NE(p, nullptr);
  return p;
}

server::Options ServerOptions() {
  server::Options o;
  o.tokens = {kToken};
  return o;
}

// Retries a request until the tunnel serves it: right after a reconnect the server may not know
// the agent yet.
bool FetchSoon(std::uint16_t public_port, const std::string& path, const std::string& want,
               std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto body = testsupport::FetchFromSubdomain(public_port, kSubdomain, path, error);
    if (body && *body == want) return true;
    if (body) *error = "body differs (" + std::to_string(body->size()) + " bytes)";
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

struct Field {
  HttpServer local;
  std::unique_ptr<server::ThreadedServer> server;
  std::unique_ptr<LinkProxy> link;
  std::unique_ptr<Process> agent;
  std::map<std::string, std::string> files;

  Field() {
    files = {{"/index.html", RandomText(3000, 1)}, {"/style.css", RandomText(1500, 2)},
             {"/app.js", RandomText(9000, 3)},     {"/logo.png", RandomText(20000, 4)},
             {"/data.json", RandomText(700, 5)},   {"/font.woff", RandomText(12000, 6)},
             {"/bulk.bin", RandomText(2 << 20, 7)}};
    for (const auto& [path, body] : files) {
      HttpReply r;
      r.body = body;
      local.Script(path, {r});
    }
    server = std::make_unique<server::ThreadedServer>(ServerOptions());
    link = std::make_unique<LinkProxy>("127.0.0.1", server->control_port());
  }
  void StartAgent() { agent = tunnel::StartAgent(link->port(), local.port()); }
  bool WaitAgentCount(int n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (server->server().AgentCount() != n) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// 20 ms round trip and 10 Mbit/s each way between agent and server: a page of small requests
// at once, then 2 MB downloads, all byte-exact. The downloads go on past the first keepalive
// ping, 30 s in, so that the ping and its answer queue behind bulk data on the slow link; the
// keepalive must not give up on a link that is merely busy.
TEST(Field, SlowLinkCarriesPageAndDownload) {
  Field f;
  for (auto d : {LinkProxy::Dir::kUp, LinkProxy::Dir::kDown}) {
    f.link->SetDelay(d, 10ms);
    f.link->SetRate(d, 1'250'000);
  }
  f.StartAgent();
  ASSERT_TRUE(f.agent->WaitForStderr("Tunnel established!", 20s)) << f.agent->Stderr();
  ASSERT_TRUE(f.WaitAgentCount(1, 5s));
  const auto established = Clock::now();

  std::vector<std::future<std::pair<std::string, std::string>>> page;
  for (const auto& [path, body] : f.files) {
    if (path == "/bulk.bin") continue;
    page.push_back(std::async(std::launch::async, [&f, path = path] {
      std::string error;
      auto got = testsupport::FetchFromSubdomain(f.server->public_port(), kSubdomain, path, &error);
      return std::make_pair(path, got ? *got : "ERROR " + error);
    }));
  }
  for (auto& r : page) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    auto [path, got] = r.get();
    EXPECT_TRUE(got == f.files[path]) << path << ": " << got.substr(0, 200);
  }
  std::string error;
  auto bulk =
      testsupport::FetchFromSubdomain(f.server->public_port(), kSubdomain, "/bulk.bin", &error);
  ASSERT_TRUE(bulk.has_value()) << error;
  EXPECT_EQ(bulk->size(), f.files["/bulk.bin"].size());
  EXPECT_TRUE(*bulk == f.files["/bulk.bin"]);
  EXPECT_GE(f.link->Forwarded(LinkProxy::Dir::kUp), 2u << 20);

  int downloads = 1;
  while (Clock::now() < established + 35s) {
    std::vector<std::future<std::optional<std::string>>> at_once;
    for (int i = 0; i < 3; ++i) {
      at_once.push_back(std::async(std::launch::async, [&f] {
        std::string e;
        auto got =
            testsupport::FetchFromSubdomain(f.server->public_port(), kSubdomain, "/bulk.bin", &e);
        if (!got) ADD_FAILURE() << e;
        return got;
      }));
    }
    for (auto& r : at_once) {
      ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
      auto got = r.get();
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == f.files["/bulk.bin"]) << "download " << downloads;
      ++downloads;
    }
  }
  std::cerr << "[ field    ] " << downloads << " downloads of 2 MiB over the slow link\n";
  EXPECT_EQ(f.server->server().AgentCount(), 1);
  const std::string log = f.agent->Stderr();
  EXPECT_EQ(CountOf(log, "keepalive"), 0) << log;
  EXPECT_EQ(CountOf(log, "Agent error"), 0) << log;
}

// The link goes dark with the TCP connection still up: the agent's keepalive notices within one
// interval and one answer time-out (30 + 10 s), the agent says so, and once the link is back its
// next attempt, 5 s later, goes through.
TEST(Field, BlackholeNoticedByKeepaliveThenHealed) {
  Field f;
  f.StartAgent();
  ASSERT_TRUE(f.agent->WaitForStderr("Tunnel established!", 20s)) << f.agent->Stderr();
  ASSERT_TRUE(f.WaitAgentCount(1, 5s));
  std::string error;
  ASSERT_TRUE(
      FetchSoon(f.server->public_port(), "/index.html", f.files["/index.html"], 10s, &error))
      << error;

  const auto dark = Clock::now();
  f.link->SetBlackhole(true);
  ASSERT_TRUE(
      f.agent->WaitForStderr("Agent error: session accept failed: keepalive timeout\n", 50s))
      << f.agent->Stderr();
  const auto noticed = Clock::now() - dark;
  std::cerr << "[ field    ] blackhole noticed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms\n";
  EXPECT_LE(noticed, 30s + 10s + 5s);
  EXPECT_NE(f.agent->Stderr().find("[ERR] corvel: keepalive failed: "), std::string::npos)
      << f.agent->Stderr();

  f.link->SetBlackhole(false);
  ASSERT_TRUE(f.agent->WaitForStderr("Reconnecting in 5 seconds...\n", 5s)) << f.agent->Stderr();
  ASSERT_TRUE(f.agent->WaitForStderr("Tunnel established!", 20s, 2)) << f.agent->Stderr();
  EXPECT_TRUE(FetchSoon(f.server->public_port(), "/app.js", f.files["/app.js"], 10s, &error))
      << error;
}

std::uint16_t PortFromLog(const std::string& log, const std::string& what) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(what + ": listening on [0-9.]+:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The server process dies without a word and comes back on another port; the relay in front of
// it (what the agent dials) now leads there. The agent keeps retrying and finds it.
TEST(Field, ServerRestartedElsewhereBehindTheLink) {
  char dir_template[] = "/tmp/tunnel-field-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string tokens = std::string(dir_template) + "/tokens";
  std::ofstream(tokens) << kToken << "\n";
  auto start_server = [&] {
    auto p = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0",
                             "-tokens-file", tokens});
    EXPECT_TRUE(p->WaitForStderr("Visitors: listening", 10s)) << p->Stderr();
    return p;
  };

  HttpServer local;
  const std::string body = RandomText(50000, 11);
  HttpReply reply;
  reply.body = body;
  local.Script("/page", {reply});
  auto server = start_server();
  LinkProxy link("127.0.0.1", PortFromLog(server->Stderr(), "Agents"));
  for (auto d : {LinkProxy::Dir::kUp, LinkProxy::Dir::kDown}) link.SetDelay(d, 10ms);
  auto agent = StartAgent(link.port(), local.port());
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  std::string error;
  EXPECT_TRUE(FetchSoon(PortFromLog(server->Stderr(), "Visitors"), "/page", body, 10s, &error))
      << error;

  server->Kill(SIGKILL);
  server->Wait(5s);
  ASSERT_TRUE(agent->WaitForStderr("Agent error: session accept failed: ", 45s)) << agent->Stderr();
  // At least one attempt finds nobody behind the relay before the server is back.
  ASSERT_TRUE(agent->WaitForStderr("Agent error: failed to dial server: ", 15s)) << agent->Stderr();

  auto again = start_server();
  const std::uint16_t control = PortFromLog(again->Stderr(), "Agents");
  ASSERT_NE(control, 0);
  link.SetUpstream(control);
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s, 2)) << agent->Stderr();
  ASSERT_TRUE(again->WaitForStderr("Agent connected", 10s)) << again->Stderr();
  EXPECT_TRUE(FetchSoon(PortFromLog(again->Stderr(), "Visitors"), "/page", body, 10s, &error))
      << error;
  std::system(("rm -rf " + std::string(dir_template)).c_str());
}

}  // namespace
}  // namespace tunnel
