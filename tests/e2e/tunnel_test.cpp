// The built tunnel-agent program against the development tunnel server on loopback: bytes through
// the tunnel, half-closes, a dead local service, the ways a session ends and the reconnects.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_service.hpp"
#include "tests/support/process.hpp"
#include "internal/server/server.hpp"

namespace tunnel {
namespace {

using testsupport::OpenFds;
using testsupport::RssKiB;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Process;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr char kToken[] = "e2e-token";

// The local service behind the tunnel: a loopback TCP service on its own thread, each accepted
// connection running `serve`.
using LocalService = testsupport::LoopbackService;

// Echoes until the client ends its side, then ends ours.
asio::awaitable<void> Echo(tcp::socket s) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t x = rng();
    std::memcpy(&v[i], &x, 4);
  }
  return v;
}

// Sends `data`, half-closes, and reads everything that comes back until the peer's end.
asio::awaitable<std::vector<std::uint8_t>> RoundTrip(std::uint16_t port,
                                                     const std::vector<std::uint8_t>& data,
                                                     std::string* error) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  std::vector<std::uint8_t> got;
  if (cec) {
    *error = cec.message();
    co_return got;
  }
  s.set_option(tcp::no_delay(true));
  // Write and read at once: the tunnel's windows are far smaller than the payloads.
  asio::co_spawn(
      ex,
      [&s, &data, error]() -> asio::awaitable<void> {
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(data), kUse);
        if (wec) *error = "write: " + wec.message();
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      if (ec != asio::error::eof) *error = "read: " + ec.message();
      break;
    }
  }
  co_return got;
}

// Runs `count` round trips at once on one thread; returns how many came back byte-exact.
int ConcurrentEcho(std::uint16_t port, int count, std::size_t size) {
  asio::io_context ctx;
  std::atomic<int> exact{0};
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto data = RandomBytes(size, static_cast<std::uint32_t>(i + 1));
          std::string error;
          auto got = co_await RoundTrip(port, data, &error);
          if (got == data && error.empty()) {
            ++exact;
          } else {
            ADD_FAILURE() << "connection " << i << ": " << got.size() << " of " << data.size()
                          << " bytes back, exact=" << (got == data) << " " << error;
          }
        },
        asio::detached);
  }
  ctx.run_for(180s);
  if (!ctx.stopped()) ADD_FAILURE() << "round trips still running after 180 s";
  return exact.load();
}

// Polls cond every 10 ms until it holds or limit passes; returns whether it held.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool AgentConnected(server::ThreadedServer& server) {
  return WaitFor([&] { return server.server().AgentCount() > 0; });
}

// Runs op, which works on s, on s's own io_context for at most limit; past it s is closed,
// which ends op, and false comes back.
bool RunLimited(tcp::socket& s, asio::awaitable<void> op, std::chrono::milliseconds limit) {
  auto& ctx = static_cast<asio::io_context&>(s.get_executor().context());
  bool done = false;
  asio::co_spawn(ctx, std::move(op), [&done](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ctx.restart();
  ctx.run_for(limit);
  if (done) return true;
  boost::system::error_code ignored;
  s.close(ignored);
  ctx.restart();
  ctx.run();
  return false;
}

// Reads until the peer's end or an error, or until want bytes when want is not zero. Past the
// limit the socket is closed and the error is timed_out.
boost::system::error_code ReadFor(tcp::socket& s, std::string& got, std::size_t want = 0,
                                  std::chrono::milliseconds limit = 30s) {
  boost::system::error_code result;
  auto op = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      std::size_t room = want == 0 ? buf.size() : std::min(buf.size(), want - got.size());
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), room), kUse);
      got.append(buf.data(), n);
      if (ec) {
        result = ec;
        co_return;
      }
      if (want != 0 && got.size() >= want) co_return;
    }
  };
  if (!RunLimited(s, op(), limit)) return asio::error::timed_out;
  return result;
}

// Writes all of data; past the limit the socket is closed and the error is timed_out.
boost::system::error_code WriteFor(tcp::socket& s, asio::const_buffer data,
                                   std::chrono::milliseconds limit = 30s) {
  boost::system::error_code result;
  auto op = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(s, data, kUse);
    result = ec;
  };
  if (!RunLimited(s, op(), limit)) return asio::error::timed_out;
  return result;
}

std::unique_ptr<Process> StartAgent(std::uint16_t control_port, const std::string& local,
                                    const std::string& token = kToken,
                                    std::map<std::string, std::optional<std::string>> env = {}) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  auto p = Process::Start({TUNNEL_AGENT_BIN, "-server", "127.0.0.1:" + std::to_string(control_port),
                           "-local", local, "-subdomain", "e2e", "-token", token},
                          env);
  EXPECT_NE(p, nullptr);
  return p;
}

server::Options ServerOptions(bool route_by_host) {
  server::Options o;
  o.tokens = {kToken};
  o.route_by_host = route_by_host;
  // Every visitor here comes from 127.0.0.1, often more than one address's share at once.
  o.max_visitors_per_address_per_agent = 0;
  return o;
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(Tunnel, EchoManyConnectionsThenOneLarge) {
  LocalService local(Echo);
  server::ThreadedServer server(ServerOptions(false));
  auto agent = StartAgent(server.control_port(), local.Addr());
  ASSERT_TRUE(agent->WaitForStderr(
      "Tunnel established! Requests to e2e will be forwarded to " + local.Addr(), 20s))
      << agent->Stderr();
  ASSERT_TRUE(
      agent->Stderr().find("Connecting to ws://127.0.0.1:" + std::to_string(server.control_port()) +
                           "/_control...") != std::string::npos)
      << agent->Stderr();
  ASSERT_TRUE(AgentConnected(server));

  EXPECT_EQ(ConcurrentEcho(server.public_port(), 200, 4 << 20), 200);
  EXPECT_EQ(ConcurrentEcho(server.public_port(), 1, 256 << 20), 1);
  EXPECT_EQ(CountOf(agent->Stderr(), "Agent error"), 0) << agent->Stderr();
}

// The local service ends its side first while the visitor keeps sending: the visitor sees the
// end right after the greeting (a reader that waits for the close must not hang), and everything
// it sends afterwards still reaches the service. The other order, the visitor ending first, is
// what every echo round trip does.
TEST(Tunnel, LocalEndsFirstVisitorKeepsSending) {
  const std::string greeting = "hello from the local service\n";
  std::atomic<std::size_t> received{0};
  std::atomic<bool> ended{false};
  LocalService local([&](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(greeting), kUse);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      received += n;
      if (ec) break;
    }
    ended = true;
  });
  server::ThreadedServer server(ServerOptions(false));
  auto agent = StartAgent(server.control_port(), local.Addr());
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  ASSERT_TRUE(AgentConnected(server));

  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect({asio::ip::make_address("127.0.0.1"), server.public_port()});
  std::string got;
  boost::system::error_code ec = ReadFor(s, got);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, greeting);
  auto payload = RandomBytes(1 << 20, 7);
  ec = WriteFor(s, asio::buffer(payload));
  EXPECT_FALSE(ec) << ec.message();
  s.shutdown(tcp::socket::shutdown_send, ec);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 5s));
  EXPECT_EQ(received.load(), payload.size());
}

// An HTTP service behind the tunnel answers exactly as it does directly.
TEST(Tunnel, HttpThroughTunnelMatchesDirect) {
  char dir_template[] = "/tmp/tunnel-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty.bin", 0}, {"small.txt", 1024}, {"mid.bin", 65536 + 17}, {"big.bin", 3 << 20}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto bytes = RandomBytes(files[i].second, static_cast<std::uint32_t>(100 + i));
    std::ofstream(dir + "/" + files[i].first, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // A free port for the HTTP service.
  std::uint16_t http_port;
  {
    asio::io_context c;
    tcp::acceptor a(c, {asio::ip::make_address("127.0.0.1"), 0});
    http_port = a.local_endpoint().port();
  }
  auto http = Process::Start({"python3", "-m", "http.server", std::to_string(http_port), "--bind",
                              "127.0.0.1", "--directory", dir});
  ASSERT_NE(http, nullptr);

  server::ThreadedServer server(ServerOptions(true));
  auto agent = StartAgent(server.control_port(), "127.0.0.1:" + std::to_string(http_port));
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  ASSERT_TRUE(AgentConnected(server));

  // HTTP/1.0 requests: the service closes after each answer, so the answer is all bytes read.
  auto fetch = [](std::uint16_t port, const std::string& path, const std::string& host) {
    asio::io_context c;
    tcp::socket s(c);
    boost::system::error_code ec;
    for (int i = 0; i < 50; ++i) {  // the service may still be starting
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      s = tcp::socket(c);
      std::this_thread::sleep_for(100ms);
    }
    std::string req = "GET /" + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    std::string got;
    ec = WriteFor(s, asio::buffer(req));
    if (!ec) ec = ReadFor(s, got);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    // The Date header may tick between two answers; compare what follows it.
    return std::regex_replace(got, std::regex("Date: [^\r]*\r\n"), "");
  };
  const std::string host = "e2e.localhost:" + std::to_string(server.public_port());
  for (int round = 0; round < 5; ++round) {
    for (const auto& [name, size] : files) {
      std::string direct = fetch(http_port, name, host);
      std::string tunneled = fetch(server.public_port(), name, host);
      ASSERT_GT(direct.size(), size);
      EXPECT_EQ(direct.size(), tunneled.size()) << name;
      EXPECT_TRUE(direct == tunneled) << name;
    }
    EXPECT_EQ(fetch(server.public_port(), "missing", host).substr(0, 12), "HTTP/1.0 404");
  }
  http->Kill(SIGTERM);
  http->Wait(5s);
  std::system(("rm -rf " + dir).c_str());
}

// A local service that is down costs one log line and that one connection; the session and
// later connections go on.
TEST(Tunnel, LocalServiceRefused) {
  std::uint16_t dead_port;
  {
    asio::io_context c;
    tcp::acceptor a(c, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  server::ThreadedServer server(ServerOptions(false));
  auto agent = StartAgent(server.control_port(), dead);
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  ASSERT_TRUE(AgentConnected(server));

  asio::io_context c;
  tcp::socket s(c);
  s.connect({asio::ip::make_address("127.0.0.1"), server.public_port()});
  std::string nothing;
  boost::system::error_code ec = ReadFor(s, nothing, 1);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  ASSERT_TRUE(agent->WaitForStderr(
      "Failed to dial local service: dial tcp " + dead + ": connect: connection refused\n", 5s))
      << agent->Stderr();

  // The same session still serves once the service is up.
  asio::io_context lc;
  tcp::acceptor revived(lc, {asio::ip::make_address("127.0.0.1"), dead_port});
  std::thread t([&] {
    tcp::socket peer(lc);
    revived.accept(peer);
    asio::write(peer, asio::buffer(std::string("alive")));
  });
  tcp::socket s2(c);
  s2.connect({asio::ip::make_address("127.0.0.1"), server.public_port()});
  std::string got;
  ec = ReadFor(s2, got, 5);
  t.join();
  EXPECT_EQ(got, "alive");
  EXPECT_EQ(CountOf(agent->Stderr(), "Failed to dial local service"), 1);
  EXPECT_EQ(CountOf(agent->Stderr(), "Agent error"), 0) << agent->Stderr();
}

// The server closes normally: the attempt ends with EOF, and 5 s later the agent is back.
TEST(Tunnel, NormalCloseThenReconnect) {
  LocalService local(Echo);
  server::ThreadedServer server(ServerOptions(false));
  auto agent = StartAgent(server.control_port(), local.Addr());
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  ASSERT_TRUE(AgentConnected(server));

  server.RunOnServer([](server::Server& s) { s.DisconnectAgents(true); });
  ASSERT_TRUE(agent->WaitForStderr("Agent error: session accept failed: EOF\n", 10s))
      << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("Reconnecting in 5 seconds...\n", 5s)) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 15s, 2)) << agent->Stderr();
  ASSERT_TRUE(AgentConnected(server));
  EXPECT_EQ(ConcurrentEcho(server.public_port(), 4, 100000), 4);
}

// A wrong token: the upgrade is refused, nothing is announced, and the agent tries again.
TEST(Tunnel, RefusedUpgradeIsRetried) {
  server::ThreadedServer server(ServerOptions(false));
  auto agent = StartAgent(server.control_port(), "127.0.0.1:1", "wrong-token");
  ASSERT_TRUE(agent->WaitForStderr(
      "Agent error: failed to dial server: failed to WebSocket dial: expected handshake response "
      "status code 101 but got 401\n",
      10s))
      << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("Connecting to ", 10s, 2)) << agent->Stderr();
  EXPECT_EQ(CountOf(agent->Stderr(), "Tunnel established!"), 0);
  // The secret never shows up in the log.
  EXPECT_EQ(agent->Stderr().find("wrong-token"), std::string::npos);
}

std::uint16_t ListenPortFromLog(const std::string& log) {
  std::smatch m;
  static const std::regex re("Agents: listening on [0-9.]+:([0-9]+)");
  if (!std::regex_search(log, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The server process dies without a word and comes back on the same port: the agent finds it.
TEST(Tunnel, ServerKilledAndRestarted) {
  char dir_template[] = "/tmp/tunnel-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string tokens = std::string(dir_template) + "/tokens";
  std::ofstream(tokens) << kToken << "\n";

  LocalService local(Echo);
  auto server = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public",
                                "127.0.0.1:0", "-raw", "true", "-tokens-file", tokens});
  ASSERT_TRUE(server->WaitForStderr("Visitors: listening", 10s)) << server->Stderr();
  const std::uint16_t control = ListenPortFromLog(server->Stderr());
  ASSERT_NE(control, 0);
  auto agent = StartAgent(control, local.Addr());
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();

  server->Kill(SIGKILL);
  server->Wait(5s);
  ASSERT_TRUE(agent->WaitForStderr("Agent error: session accept failed: ", 10s)) << agent->Stderr();

  auto again =
      Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:" + std::to_string(control),
                      "-public", "127.0.0.1:0", "-raw", "true", "-tokens-file", tokens});
  ASSERT_TRUE(again->WaitForStderr("Visitors: listening", 10s)) << again->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 30s, 2)) << agent->Stderr();
  ASSERT_TRUE(again->WaitForStderr("Agent connected", 10s)) << again->Stderr();
  std::smatch m;
  const std::string log = again->Stderr();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Visitors: listening on [0-9.]+:([0-9]+)")));
  EXPECT_EQ(ConcurrentEcho(static_cast<std::uint16_t>(std::stoi(m[1])), 4, 100000), 4);
  std::system(("rm -rf " + std::string(dir_template)).c_str());
}

// Samples f every 50 ms until five samples in a row agree, for at most 10 s; returns the last.
long Settled(const std::function<long()>& f) {
  long last = f();
  int same = 1;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (same < 5 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    long now = f();
    same = now == last ? same + 1 : 1;
    last = now;
  }
  return last;
}

// Sessions end while streams are open, again and again: the forwarding tasks of each ended
// session finish, and the agent holds no more descriptors or memory than after the first.
TEST(Tunnel, ReconnectCyclesLeakNothing) {
  LocalService local(Echo);
  server::ThreadedServer server(ServerOptions(false));
  // Without the sanitizer's quarantine, freed memory is reused and RSS reflects what is live.
  auto agent = StartAgent(server.control_port(), local.Addr(), kToken,
                          {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();

  constexpr int kCycles = 20;
  int fds_after_first = 0;
  long rss_after_first = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    ASSERT_TRUE(AgentConnected(server));
    // A few streams that stay open across the session's end.
    asio::io_context c;
    std::vector<tcp::socket> open;
    for (int i = 0; i < 8; ++i) {
      open.emplace_back(c);
      open.back().connect({asio::ip::make_address("127.0.0.1"), server.public_port()});
      ASSERT_FALSE(WriteFor(open.back(), asio::buffer(std::string("ping"))));
      std::string back;
      ASSERT_FALSE(ReadFor(open.back(), back, 4));
      ASSERT_EQ(back, "ping");
    }
    server.RunOnServer([cycle](server::Server& s) { s.DisconnectAgents(cycle % 2 == 0); });
    ASSERT_TRUE(agent->WaitForStderr("Agent error: session accept failed: ", 10s, cycle))
        << agent->Stderr();
    open.clear();
    ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 15s, cycle + 1)) << agent->Stderr();
    if (cycle == 1) {
      // The ended session's connections close in their own time: take the counts once they
      // have stopped moving.
      fds_after_first =
          static_cast<int>(Settled([&] { return static_cast<long>(OpenFds(agent->pid())); }));
      rss_after_first = Settled([&] { return RssKiB(agent->pid()); });
    }
  }
  // Likewise at the end: whatever the last session held goes away within a moment.
  int fds = OpenFds(agent->pid());
  WaitFor([&] { return (fds = OpenFds(agent->pid())) <= fds_after_first; });
  long rss = RssKiB(agent->pid());
  WaitFor([&] { return (rss = RssKiB(agent->pid())) <= rss_after_first + 8 * 1024; });
  EXPECT_LE(fds, fds_after_first) << "descriptors after the first cycle " << fds_after_first
                                  << ", after " << kCycles << ": " << fds;
  // Sanitizer builds keep some memory around; a leak per cycle would still show as growth
  // well beyond this.
  EXPECT_LE(rss, rss_after_first + 8 * 1024) << "RSS after the first cycle " << rss_after_first
                                             << " KiB, after " << kCycles << ": " << rss;
}

}  // namespace
}  // namespace tunnel
