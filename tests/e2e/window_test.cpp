// Downloads over a long link from a server that grows its agents' send windows: the built
// tunnel-agent, an in-process server with growth on, and a relay with 50 ms of round trip
// between them. The agent was never told about the growth; its data must arrive whole.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/server.hpp"
#include "tests/support/fetch.hpp"
#include "tests/support/http_answer.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/link_proxy.hpp"
#include "tests/support/process.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::LinkProxy;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "window-token";
constexpr char kSubdomain[] = "window";

std::string RandomText(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(WindowGrowth, DownloadsOverALongLinkArriveWhole) {
  // Several files at once, large enough for their windows to grow to the cap and to share the
  // session's budget.
  testsupport::HttpServer local;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/bulk" + std::to_string(i) + ".bin";
    files[path] = RandomText((12 << 20) + static_cast<std::size_t>(i) * 4099, 20 + i);
    HttpReply r;
    r.body = files[path];
    local.Script(path, {r});
  }
  server::Options opts;
  opts.tokens = {kToken};
  opts.mux.grow_stream_windows = true;
  opts.mux.max_grown_stream_window = 4 << 20;
  opts.mux.grown_window_budget = 6 << 20;
  server::ThreadedServer server(opts);
  LinkProxy link("127.0.0.1", server.control_port());
  for (auto d : {LinkProxy::Dir::kUp, LinkProxy::Dir::kDown}) link.SetDelay(d, 25ms);

  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  auto agent = testsupport::Process::Start(
      {TUNNEL_AGENT_BIN, "-server", "127.0.0.1:" + std::to_string(link.port()), "-local",
       "127.0.0.1:" + std::to_string(local.port()), "-subdomain", kSubdomain, "-token", kToken},
      env);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  const auto deadline = Clock::now() + 10s;
  while (server.server().AgentCount() != 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.server().AgentCount(), 1);

  // Twice: the second round runs on windows the first round's streams gave back.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<std::optional<std::string>>> at_once;
    std::vector<std::string> paths;
    for (const auto& [path, body] : files) {
      paths.push_back(path);
      at_once.push_back(std::async(std::launch::async, [&server, path = path] {
        std::string e;
        auto got = testsupport::FetchFromSubdomain(server.public_port(), kSubdomain, path, &e);
        if (!got) ADD_FAILURE() << e;
        return got;
      }));
    }
    for (std::size_t i = 0; i < at_once.size(); ++i) {
      ASSERT_EQ(at_once[i].wait_for(120s), std::future_status::ready);
      auto got = at_once[i].get();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), files[paths[i]].size()) << paths[i];
      EXPECT_TRUE(*got == files[paths[i]]) << paths[i] << " differs, round " << round;
    }
  }
  EXPECT_EQ(server.server().AgentCount(), 1);
  const std::string log = agent->Stderr();
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
  EXPECT_EQ(log.find("Agent error"), std::string::npos) << log;
}

}  // namespace
}  // namespace tunnel
