// Hundreds of sessions through one agent process, each ended by the server while a download and
// an upload are in flight: the agent's forwarding of every ended session ends (the local service
// sees each of its connections cut, never cleanly ended), visitors are cut too, the agent is
// back each time, and what it holds (descriptors, threads, memory) stays where it was after the
// first fifty cycles.
//
// The agent here is agent-cycles: the program's supervision loop around the same agent::Start,
// with a 10 ms pause between attempts instead of 5 s, so a thousand cycles take minutes, not
// hours. TUNNEL_RECONNECT_CYCLES sets the count (the default keeps `make test` short).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
using testsupport::Resources;
using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr char kToken[] = "cycles-token";
constexpr int kDefaultCycles = 200;
// Resources are first taken once this many cycles have warmed the allocator up.
constexpr int kWarmCycles = 50;
// Bytes that must have crossed the tunnel in each direction before the session is ended.
constexpr std::size_t kInFlight = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// What the local service saw; written on its thread, read on the test's.
struct ServiceCounts {
  std::atomic<int> ended{0};        // connections that ended, one way or another
  std::atomic<int> ended_clean{0};  // ... of which the agent ended cleanly
  std::atomic<int> uploads_flowing{0};
};

// "DOWN\n": sends bytes until the connection fails. "UP\n": reads until the connection ends,
// counting a flowing upload once kInFlight bytes are in. Neither visitor ever ends its side, so
// the only way a connection ends here is the agent cutting it.
asio::awaitable<void> Serve(tcp::socket s, ServiceCounts& counts) {
  std::vector<char> buf(kChunk, 'd');
  std::string command;
  while (command.size() < 5 && command.find('\n') == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), 1), kUse);
    command.append(buf.data(), n);
    if (ec) break;
  }
  boost::system::error_code end;
  if (command == "DOWN\n") {
    std::fill(buf.begin(), buf.end(), 'd');
    while (!end)
      std::tie(end, std::ignore) = co_await asio::async_write(s, asio::buffer(buf), kUse);
  } else if (command == "UP\n") {
    std::size_t received = 0;
    while (!end) {
      std::size_t n = 0;
      std::tie(end, n) = co_await s.async_read_some(asio::buffer(buf), kUse);
      if (received < kInFlight && received + n >= kInFlight) ++counts.uploads_flowing;
      received += n;
    }
  }
  if (end == asio::error::eof) ++counts.ended_clean;
  ++counts.ended;
}

// One cycle's visitors, on the test's io_context: a download read as fast as it comes and an
// upload sent as fast as it goes, both until the connection fails.
struct Visitors {
  std::size_t downloaded = 0;
  int done = 0;
  int ended_clean = 0;  // a visitor that saw a clean end of an answer that never completed
  std::string failure;

  asio::awaitable<void> Download(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (co_await Connect(s, port, "DOWN\n")) {
      std::vector<char> buf(kChunk);
      boost::system::error_code ec;
      while (!ec) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), kUse);
        downloaded += n;
      }
      if (ec == asio::error::eof) ++ended_clean;
    }
    ++done;
  }

  asio::awaitable<void> Upload(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (co_await Connect(s, port, "UP\n")) {
      const std::string chunk(kChunk, 'u');
      boost::system::error_code ec;
      while (!ec)
        std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(chunk), kUse);
    }
    ++done;
  }

  asio::awaitable<bool> Connect(tcp::socket& s, std::uint16_t port, const std::string& command) {
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
    if (!cec)
      std::tie(cec, std::ignore) = co_await asio::async_write(s, asio::buffer(command), kUse);
    if (cec) failure = command.substr(0, command.size() - 1) + ": " + cec.message();
    co_return !cec;
  }
};

int Cycles() {
  const char* v = std::getenv("TUNNEL_RECONNECT_CYCLES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > kWarmCycles ? n : kDefaultCycles;
}

TEST(Reconnect, CyclesWithStreamsInFlightLeaveNothingBehind) {
  const int cycles = Cycles();
  ServiceCounts service;
  testsupport::LoopbackService local(
      [&service](tcp::socket s) { return Serve(std::move(s), service); });
  server::Options options;
  options.tokens = {kToken};
  options.route_by_host = false;
  server::ThreadedServer server(options);

  // Without the sanitizer's quarantine, freed memory is reused and resident memory follows what
  // is live; whatever else the sanitizer was told still holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
  auto agent = Process::Start(
      {TUNNEL_AGENT_CYCLES_BIN, "-server", "127.0.0.1:" + std::to_string(server.control_port()),
       "-local", local.Addr(), "-token", kToken, "-pause-ms", "10"},
      {{"ASAN_OPTIONS", asan_options}, {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}});
  ASSERT_NE(agent, nullptr);

  asio::io_context ctx;
  Resources warm;
  const auto start = Clock::now();
  Clock::time_point warm_at;
  for (int cycle = 1; cycle <= cycles + 1; ++cycle) {
    ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s, cycle))
        << "cycle " << cycle << "\n"
        << agent->Stderr().substr(agent->Stderr().size() > 4000 ? agent->Stderr().size() - 4000
                                                                : 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.server().AgentCount() == 1; }, 10s))
        << "cycle " << cycle;
    if (cycle == kWarmCycles + 1) {
      warm = testsupport::SettledSample(agent->pid());
      warm_at = Clock::now();
    }
    if (cycle > cycles) break;

    Visitors visitors;
    asio::co_spawn(ctx, visitors.Download(server.public_port()), testsupport::Rethrow);
    asio::co_spawn(ctx, visitors.Upload(server.public_port()), testsupport::Rethrow);
    ASSERT_TRUE(testsupport::RunUntil(
        ctx,
        [&] {
          return !visitors.failure.empty() ||
                 (visitors.downloaded >= kInFlight && service.uploads_flowing.load() == cycle);
        },
        20s))
        << "cycle " << cycle << ": " << visitors.downloaded << " bytes downloaded, "
        << service.uploads_flowing.load() << " uploads flowing";
    ASSERT_EQ(visitors.failure, "") << "cycle " << cycle;

    const bool graceful = cycle % 2 == 0;
    server.RunOnServer([graceful](server::Server& s) { s.DisconnectAgents(graceful); });
    const char* how = graceful ? " (close frame)" : " (dropped connection)";
    ASSERT_TRUE(testsupport::RunUntil(
        ctx, [&] { return visitors.done == 2; }, 20s))
        << "cycle " << cycle << how << ": " << visitors.done << " visitors done";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return service.ended.load() == 2 * cycle; }, 20s))
        << "cycle " << cycle << how << ": " << service.ended.load() << " local connections ended";
    ASSERT_EQ(visitors.ended_clean, 0) << "cycle " << cycle << ": a cut download looked complete";
    ASSERT_EQ(service.ended_clean.load(), 0)
        << "cycle " << cycle << ": a local connection was ended as if its request were complete";
  }
  testsupport::ExpectNothingLeftRunning(ctx);

  // Descriptors and threads come back exactly (one stray descriptor still closing is allowed);
  // resident memory may move by allocator noise only. A leak of one stream's state per cycle
  // (the two 32 KiB copy buffers of its join alone) would add far more than the bound over the
  // cycles after the warm-up.
  const Resources end = testsupport::SettledSample(agent->pid());
  const long rss_bound_kib = 8 * 1024;
  EXPECT_LE(end.fds, warm.fds + 1)
      << "after " << kWarmCycles << ": " << warm << "; after " << cycles << ": " << end;
  EXPECT_EQ(end.threads, warm.threads) << "after " << kWarmCycles << ": " << warm;
  EXPECT_LE(end.rss_kib, warm.rss_kib + rss_bound_kib)
      << "after " << kWarmCycles << ": " << warm << "; after " << cycles << ": " << end;

  auto secs = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
  };
  std::cerr << "[ cycles   ] " << cycles << " cycles in " << secs(Clock::now() - start)
            << " s (first " << kWarmCycles << " in " << secs(warm_at - start) << " s); agent after "
            << kWarmCycles << ": " << warm << "; after " << cycles << ": " << end << "\n";
}

}  // namespace
}  // namespace tunnel
