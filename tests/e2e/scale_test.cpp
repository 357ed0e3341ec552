// The built tunnel-agent under a crowd: thousands of visitor connections open through it at the
// same time, with the agent started as a desktop session starts programs (soft open-files limit
// 1024). Every connection is held open until all of them have their first answer bytes, then
// each finishes with its exact answer, and the agent gives its descriptors back afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/rlimit.hpp"
#include "internal/server/server.hpp"
#include "tests/support/loopback_service.hpp"
#include "tests/support/process.hpp"
#include "tests/support/resources.hpp"
#include "tests/support/run.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Process;
using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr char kToken[] = "scale-token";
constexpr char kSubdomain[] = "scale";

constexpr int kStreams = 3000;
// Connections being set up at once while the crowd builds up; the ones set up stay open. Far
// below the server's limit on request heads in progress and the agent's accept backlog.
constexpr int kRamp = 200;
// Visitors come from 127.0.0.1 to 127.0.0.<kSources>, so no limit the server places on one
// source address decides the outcome.
constexpr int kSources = 8;
// Bytes of the answer the service sends at once; the rest waits for the visitor's go-ahead.
constexpr std::size_t kFirstBytes = 64;
// Descriptors the agent may hold above its idle count once the crowd is gone: its own
// connections closed, only a stray one still closing may be left.
constexpr int kFdSlack = 4;

// The answer to visitor i: an HTTP head and a body of its own length and bytes.
std::string Answer(int i) {
  const std::size_t size = 1000 + static_cast<std::size_t>(i) * 7919 % 15000;
  std::string body(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
}

std::string Request(int i) {
  return "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: " + kSubdomain + ".localhost\r\n\r\n";
}

// What the local service saw, across its thread and the test's.
struct ServiceCounts {
  std::atomic<int> open{0};  // connections being served right now
  std::atomic<int> bad{0};   // a request it could not parse or a connection that failed
};

// The local service: reads the request head, sends the first bytes of the answer at once, then
// holds the rest until the visitor has ended its side (after "go"), which it does only once
// every visitor holds its first bytes.
asio::awaitable<void> HeldAnswer(tcp::socket s, ServiceCounts& counts) {
  ++counts.open;
  struct Leave {
    ServiceCounts& counts;
    ~Leave() { --counts.open; }
  } leave{counts};
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    in.append(buf, n);
    if (ec || in.size() > 4096) {
      ++counts.bad;
      co_return;
    }
  }
  if (in.rfind("GET /", 0) != 0) {
    ++counts.bad;
    co_return;
  }
  const std::string answer = Answer(std::stoi(in.substr(5)));
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer.data(), kFirstBytes), kUse);
  std::string go;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    go.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) {
      ++counts.bad;
      co_return;
    }
  }
  if (wec || go != "go\n") {
    ++counts.bad;
    co_return;
  }
  auto [rec, rn] = co_await asio::async_write(s, asio::buffer(answer.substr(kFirstBytes)), kUse);
  if (rec) ++counts.bad;
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The visitors, all on the test's io_context (one thread: no locks).
class Crowd {
 public:
  Crowd(asio::io_context& ctx, std::uint16_t port)
      : ctx_(ctx), port_(port), ramp_wake_(ctx), release_(ctx) {
    ramp_wake_.expires_at(Clock::time_point::max());
    release_.expires_at(Clock::time_point::max());
  }

  void Start() { asio::co_spawn(ctx_, Ramp(), testsupport::Rethrow); }
  void Release() {
    released_ = true;
    release_.cancel();
  }

  int holding() const { return holding_; }
  int finished() const { return finished_; }
  int exact() const { return exact_; }
  int failed() const { return failed_; }
  std::string Report() const {
    std::string out = std::to_string(holding_) + " holding, " + std::to_string(finished_) +
                      " finished, " + std::to_string(exact_) + " exact, " +
                      std::to_string(failed_) + " failed";
    for (const auto& f : failures_) out += "\n  " + f;
    return out;
  }

 private:
  asio::awaitable<void> Ramp() {
    for (int i = 0; i < kStreams; ++i) {
      while (setting_up_ >= kRamp) {
        ramp_wake_.expires_at(Clock::time_point::max());
        co_await ramp_wake_.async_wait(kUse);
      }
      ++setting_up_;
      asio::co_spawn(ctx_, Visitor(i), testsupport::Rethrow);
    }
  }

  void Fail(int i, bool setting_up, const std::string& what) {
    ++failed_;
    if (failures_.size() < 10) failures_.push_back("visitor " + std::to_string(i) + ": " + what);
    if (setting_up) SetUp();
  }
  void SetUp() {
    --setting_up_;
    ramp_wake_.cancel();
  }

  asio::awaitable<void> Visitor(int i) {
    tcp::socket s(ctx_);
    s.open(tcp::v4());
    s.bind({asio::ip::address_v4(0x7F000001u + static_cast<unsigned>(i % kSources)), 0});
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port_}, kUse);
    if (cec) co_return Fail(i, true, "connect: " + cec.message());
    const std::string request = Request(i);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), kUse);
    if (wec) co_return Fail(i, true, "write: " + wec.message());
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < kFirstBytes) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      got.append(buf.data(), n);
      if (ec) co_return Fail(i, true, "first bytes: " + ec.message());
    }
    ++holding_;
    SetUp();
    if (!released_) co_await release_.async_wait(kUse);

    auto [gec, gn] = co_await asio::async_write(s, asio::buffer(std::string("go\n")), kUse);
    if (gec) co_return Fail(i, false, "go: " + gec.message());
    s.shutdown(tcp::socket::shutdown_send, gec);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      got.append(buf.data(), n);
      if (ec == asio::error::eof) break;
      if (ec) co_return Fail(i, false, "rest: " + ec.message());
    }
    ++finished_;
    if (got == Answer(i)) {
      ++exact_;
    } else if (failures_.size() < 10) {
      failures_.push_back("visitor " + std::to_string(i) + ": answer differs, " +
                          std::to_string(got.size()) + " bytes");
    }
  }

  asio::io_context& ctx_;
  const std::uint16_t port_;
  asio::steady_timer ramp_wake_;
  asio::steady_timer release_;
  bool released_ = false;
  int setting_up_ = 0;
  int holding_ = 0, finished_ = 0, exact_ = 0, failed_ = 0;
  std::vector<std::string> failures_;
};

TEST(Scale, ThreeThousandConcurrentStreamsThroughOneAgent) {
  // This process holds both ends of every visitor connection and the service's end of every
  // local one.
  ASSERT_FALSE(base::RaiseOpenFileLimit());
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, rlim_t{3 * kStreams + 512})
      << "the hard open-files limit of the test is too low for " << kStreams << " streams";

  ServiceCounts service;
  testsupport::LoopbackService local(
      [&service](tcp::socket s) { return HeldAnswer(std::move(s), service); });
  server::Options options;
  options.tokens = {kToken};
  // The server's own default allows 1,024 visitors per agent; this test is about the agent.
  options.max_visitors_per_agent = 0;
  options.max_visitors_per_address_per_agent = 0;
  server::ThreadedServer server(options);
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  auto agent = Process::Start({"/usr/bin/prlimit", "--nofile=1024:20000", "--", TUNNEL_AGENT_BIN,
                               "-server", "127.0.0.1:" + std::to_string(server.control_port()),
                               "-local", local.Addr(), "-subdomain", kSubdomain, "-token", kToken},
                              env);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.server().AgentCount() == 1; }, 10s));
  const testsupport::Resources idle = testsupport::SettledSample(agent->pid());

  const auto start = Clock::now();
  asio::io_context ctx;
  Crowd crowd(ctx, server.public_port());
  crowd.Start();
  ASSERT_TRUE(testsupport::RunUntil(
      ctx, [&] { return crowd.holding() + crowd.failed() == kStreams; }, 240s))
      << crowd.Report();
  ASSERT_EQ(crowd.failed(), 0) << crowd.Report();
  const auto all_open = Clock::now();
  // Every connection is open at every hop at once: the service serves all of them, and the
  // agent holds one local connection for each.
  const testsupport::Resources peak = testsupport::Sample(agent->pid());
  EXPECT_EQ(service.open.load(), kStreams);
  EXPECT_GE(peak.fds, idle.fds + kStreams) << peak;

  crowd.Release();
  ASSERT_TRUE(testsupport::RunUntil(
      ctx, [&] { return crowd.finished() + crowd.failed() == kStreams; }, 240s))
      << crowd.Report();
  EXPECT_EQ(crowd.exact(), kStreams) << crowd.Report();
  EXPECT_EQ(service.bad.load(), 0);
  const auto all_done = Clock::now();

  int fds = 0;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return (fds = testsupport::OpenFds(agent->pid())) <= idle.fds + kFdSlack; }, 30s))
      << "agent descriptors: idle " << idle.fds << ", with the crowd " << peak.fds << ", after "
      << fds;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return service.open.load() == 0; }, 30s));
  EXPECT_EQ(agent->Stderr().find("Agent error"), std::string::npos) << agent->Stderr();
  EXPECT_EQ(server.server().AgentCount(), 1);

  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cerr << "[ scale    ] " << kStreams << " streams open after " << ms(all_open - start)
            << " ms, all answered " << ms(all_done - all_open) << " ms later; agent idle: " << idle
            << "; with the crowd: " << peak << "; after: " << fds << " descriptors\n";
}

}  // namespace
}  // namespace tunnel
