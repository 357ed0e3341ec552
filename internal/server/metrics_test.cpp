// What operators read: the access log line of each visitor connection, one per way it can end,
// and GET /metrics with its counters moving. Real agents, services and visitors on loopback,
// the visitors from addresses of their own so each line is found by its peer.
#include "internal/server/stats/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/net/socket_stream.hpp"
#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"

namespace tunnel::server {
namespace {

using namespace testing;

// Set while the test program's statics are initialised, before any test runs; the start time the
// server reports for this process is checked against it.
const long long kLoadedAt = std::time(nullptr);

constexpr char kToken[] = "metrics-test-token-1";
constexpr char kOtherToken[] = "metrics-test-token-2";
// Content-Length matches the five bytes of "hello". The array also holds a terminating NUL, which
// must be neither sent nor counted: the answer is 43 bytes long.
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// The service behind the agents: "GET /answer" is answered and ended; any other request is
// read and held, its bytes counted in held, until the connection ends.
struct Backend {
  // Atomic because the service adds to it on one thread while a visitor's coroutine polls it on
  // another.
  std::atomic<std::size_t> held{0};
  Service service{[this](tcp::socket s) -> asio::awaitable<void> {
    std::string got;
    char buf[4096];
    // A head can arrive in several pieces, so reading goes on until its blank line. A connection
    // that ends earlier adds nothing to held.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      got.append(buf, n);
      if (ec) co_return;
    }
    if (got.starts_with("GET /answer ")) {
      // The std::string drops the array's NUL, which asio::buffer would send if given the array
      // itself. The temporary lives until the co_await completes, so the buffer stays valid during
      // the write.
      co_await asio::async_write(s, asio::buffer(std::string(kAnswer)), kUse);
      boost::system::error_code ignored;
      // Ends only the sending side, so the reader sees the end of the answer while this side can
      // still read. The peer may be gone by now, so an error is ignored.
      s.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      // Added in one step after the whole head is in, so a waiter that sees its request's size
      // knows that the service has all of it.
      held += got.size();
    }
    // Keeps the socket open until the other side ends it. Returning earlier would destroy the
    // socket, and the connection would end from the service's side instead of the way the case
    // intends.
    co_await ReadAll(s);
  }};
};

// A task waits (with a deadline of its own) for a condition another thread makes true.
asio::awaitable<bool> PollUntil(std::function<bool()> cond) {
  // Waits on a timer instead of sleeping, so other work on the same executor goes on. The
  // condition is tested before the deadline in each round, so one that becomes true during the
  // last wait still counts.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto end = std::chrono::steady_clock::now() + 10s; !cond();) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(10ms);
    co_await t.async_wait(kUse);
  }
  co_return true;
}

enum class Then {
  kHalfClose,  // the visitor ends its side after the request and reads to the end
  kReset,      // once the service holds the request, the visitor resets its connection
  kStopAgent,  // once the service holds the request, the agent's session ends
  kJustRead,   // reads to the end
};

// end stays a success when the visitor resets its own connection or the service never holds the
// request, as nothing is read then.
struct VisitResult {
  std::string got;
  boost::system::error_code end;
  std::uint16_t local_port = 0;
};

// One visitor from source (a loopback address of its own).
asio::awaitable<VisitResult> VisitFrom(std::string source, std::uint16_t port, std::string request,
                                       Then then, Backend* backend,
                                       std::function<void()> stop_agent) {
  VisitResult r;
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(source), 0});
  // The kernel picked the port at bind. It is read before the connection can end, so every return
  // carries it and the log line can be looked up by address and port.
  r.local_port = s.local_endpoint().port();
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  // The failure text goes into got, so a comparison with the expected answer prints it.
  if (cec) co_return VisitResult{"connect: " + cec.message(), cec, r.local_port};
  co_await asio::async_write(s, asio::buffer(request), kUse);
  if (then == Then::kHalfClose) s.shutdown(tcp::socket::shutdown_send);
  if (then == Then::kReset || then == Then::kStopAgent) {
    // Without this wait the reset or the stop could overtake the request, and the bytes counted
    // towards the agent would fall short of the request's size.
    if (!co_await PollUntil([&] { return backend->held.load() >= request.size(); })) {
      r.got = "the service never held the request";
      co_return r;
    }
    if (then == Then::kReset) {
      net::AbortConnection(s);
      co_return r;
    }
    // Goes on to the read below, which then sees how the server ends a connection whose agent has
    // left.
    stop_agent();
  }
  std::tie(r.got, r.end) = co_await ReadAllWithEnd(s);
  co_return r;
}

// Members are destroyed in reverse order, so the server goes before the backend. Agents are locals
// of the tests and go before both.
class Operators : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.tokens = {kToken, kOtherToken};
    // Short, so that the visitor who never finishes its head is turned away quickly.
    o.head_timeout = 500ms;
    server_ = std::make_unique<ThreadedServer>(o);
  }
  std::uint16_t control() const { return server_->control_port(); }
  std::uint16_t visitors() const { return server_->public_port(); }
  std::unique_ptr<TestAgent> ConnectAgent(const std::string& subdomain, const char* token) {
    auto a =
        std::make_unique<TestAgent>("ws://127.0.0.1:" + std::to_string(control()) + "/_control",
                                    subdomain, token, backend_.service.Addr());
    auto err = a->Connect();
    // ASSERT_* cannot be used in a function that returns a value, so a failed connect is recorded
    // here and the agent is returned all the same.
    EXPECT_FALSE(err) << err.Message();
    return a;
  }

  Backend backend_;
  std::unique_ptr<ThreadedServer> server_;
};

TEST_F(Operators, AccessLogLinePerVisitorConnection) {
  // Starts before the agents connect, so the search for tokens at the end covers their handshakes
  // too.
  LogCapture log;
  auto app = ConnectAgent("app", kToken);
  auto gone = ConnectAgent("gone", kOtherToken);  // its session ends under a visitor
  const std::string answer_req = "GET /answer HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
  const std::string hold_req = "POST /hold HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
  const std::string gone_req = "POST /hold HTTP/1.1\r\nHost: gone.localhost\r\n\r\n";
  struct Case {
    std::string source;
    std::string request;
    Then then;
    std::string line;  // the expected line as a pattern, with PEER for the visitor's address
  };
  // Taking a std::string leaves out the NUL of kAnswer: 43, not 44. The two requests to "app"
  // count 45 (answer) and 44 (hold) bytes.
  const auto n = [](const std::string& s) { return std::to_string(s.size()); };
  // Order matters for "gone", whose agent is stopped by the third case. Refused visitors expect
  // zero bytes both ways, as an answer the server writes itself is not counted. The last head
  // breaks off inside Host, so no subdomain is known ("-"); its visitor keeps its sending side
  // open, leaving the timeout to end the wait.
  const std::vector<Case> cases = {
      {"127.0.0.2", answer_req, Then::kHalfClose,
       "access sub=app peer=PEER to_agent=" + n(answer_req) + " to_visitor=" + n(kAnswer) +
           " ms=\\d+ end=clean"},
      {"127.0.0.3", hold_req, Then::kReset,
       "access sub=app peer=PEER to_agent=" + n(hold_req) +
           " to_visitor=0 ms=\\d+ "
           "end=reset_by_visitor"},
      {"127.0.0.4", gone_req, Then::kStopAgent,
       "access sub=gone peer=PEER to_agent=" + n(gone_req) +
           " to_visitor=0 ms=\\d+ "
           "end=reset_by_agent"},
      {"127.0.0.5", "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n", Then::kJustRead,
       "access sub=nobody peer=PEER to_agent=0 to_visitor=0 ms=\\d+ end=refused:no_agent"},
      {"127.0.0.6", "GET / HTTP/1.1\r\nHost: app.loc", Then::kJustRead,
       "access sub=- peer=PEER to_agent=0 to_visitor=0 ms=\\d+ end=refused:head_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A wait compares held with the size of its own request, so bytes from earlier cases must not
    // count.
    backend_.held = 0;
    VisitResult r = RunFor(
        VisitFrom(c.source, visitors(), c.request, c.then, &backend_, [&] { gone->Stop(); }));
    if (c.then == Then::kHalfClose) {
      EXPECT_EQ(r.got, kAnswer);
    }
    // The visitor must see a reset rather than a normal end, which it could take for a complete,
    // empty answer.
    if (c.then == Then::kStopAgent) {
      EXPECT_EQ(r.got, "");
      EXPECT_EQ(r.end, asio::error::connection_reset) << r.end.message();
    }
    const std::string peer = c.source + ":" + std::to_string(r.local_port);
    std::string pattern = c.line;
    pattern.replace(pattern.find("PEER"), 4, peer);
    std::string escaped = std::regex_replace(pattern, std::regex(R"([.])"), R"(\.)");
    // The connection's line comes last, after those of its requests.
    const std::regex line(" " + escaped + "\n");
    // The server writes the line on its own thread, possibly after the visitor has seen its end,
    // so the log is searched repeatedly.
    EXPECT_TRUE(WaitUntil([&] { return std::regex_search(log.Text(), line); })) << log.Text();
  }
  const std::string text = log.Text();
  for (const char* token : {kToken, kOtherToken}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

// The value of one series ("name" or "name{labels}") in a scrape.
std::optional<long long> Value(const std::string& scrape, const std::string& series) {
  std::size_t at = 0;
  // The space ends the name, so "x_total" does not match "x_total{...}" or a longer name.
  const std::string key = series + " ";
  while ((at = scrape.find(key, at)) != std::string::npos) {
    // Only a match at the start of a line is a sample; in a HELP or TYPE line the name follows
    // other text. stoll stops at a decimal point, so 12.75 reads as 12.
    if (at == 0 || scrape[at - 1] == '\n') return std::stoll(scrape.substr(at + key.size()));
    at += key.size();
  }
  // An absent series compares unequal to any number, so it cannot pass for a zero.
  return std::nullopt;
}

TEST_F(Operators, MetricsCountWhatHappened) {
  HttpAnswer first = Request(control(), "GET", "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family :
       {"tunnel_agents_connected gauge", "tunnel_visitor_connections_open gauge",
        "tunnel_visitor_connections_total counter", "tunnel_bytes_total counter",
        "tunnel_refusals_total counter", "tunnel_pairing_codes_pending gauge",
        "tunnel_agent_sessions_total counter", "process_resident_memory_bytes gauge",
        "process_open_fds gauge", "tunnel_build_info gauge",
        "tunnel_visitor_connection_duration_seconds histogram", "process_max_fds gauge",
        "process_cpu_seconds_total counter", "process_start_time_seconds gauge"}) {
    const std::string name = std::string(family).substr(0, std::string(family).find(' '));
    EXPECT_NE(first.body.find("\n# TYPE " + std::string(family) + "\n"), std::string::npos)
        << family;
    // Searched without a leading newline, since a HELP line may be the first of the page.
    EXPECT_NE(first.body.find("# HELP " + name + " "), std::string::npos) << family;
  }
  // Series are present with zero before anything has happened, so a scraper sees them from the
  // start.
  EXPECT_EQ(Value(first.body, "tunnel_agents_connected"), 0);
  EXPECT_EQ(Value(first.body, "tunnel_visitor_connections_total{outcome=\"clean\"}"), 0);
  // At least 1 MiB. A figure given in kilobytes by mistake would pass only for a process of more
  // than 1 GiB.
  EXPECT_GT(Value(first.body, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(Value(first.body, "process_open_fds").value_or(0), 3);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The server shares this process, so getrlimit here gives the same soft limit.
  EXPECT_EQ(Value(first.body, "process_max_fds"), static_cast<long long>(files.rlim_cur));
  // Zero seconds is a valid figure this early; the fallback of -1 makes only a missing series
  // fail.
  EXPECT_GE(Value(first.body, "process_cpu_seconds_total").value_or(-1), 0);
  // The server runs in this process, which started before this file's statics were set.
  const auto started = Value(first.body, "process_start_time_seconds").value_or(0);
  EXPECT_LE(started, kLoadedAt + 2);  // boot time and ticks are rounded
  // A missing series was read as 0 and fails here. The minute allows for the time between the
  // start of the process and the setting of the static.
  EXPECT_GE(started, kLoadedAt - 60);
  EXPECT_EQ(Value(first.body, "tunnel_visitor_connection_duration_seconds_count"), 0);

  auto app = ConnectAgent("app", kToken);
  const std::string req = "GET /answer HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
  EXPECT_EQ(RunFor(Exchange(visitors(), req, true)), kAnswer);
  EXPECT_EQ(ParseAnswer(RunFor(Exchange(visitors(),
                                        "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n", true)))
                .status,
            502);
  // A complete WebSocket handshake with a free subdomain, so the token is the only reason left to
  // refuse it.
  const std::string upgrade =
      "GET /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "X-Tunnel-Subdomain: x\r\nX-Tunnel-Auth: wrong\r\n\r\n";
  EXPECT_EQ(ParseAnswer(RunFor(Exchange(control(), upgrade))).status, 401);
  // The code is never approved, so it stays pending for the gauge below.
  EXPECT_EQ(Request(control(), "POST", "/api/auth/device/init").status, 200);

  // One answered and one refused visitor: both have a duration, hence the count of 2, but only the
  // answered one moves bytes (45 in, 43 out). The scrapes use the control port and do not show up
  // as visitors.
  const std::vector<std::pair<std::string, long long>> expected = {
      {"tunnel_agents_connected", 1},
      {"tunnel_agent_sessions_total", 1},
      {"tunnel_visitor_connections_open", 0},
      {"tunnel_visitor_connections_total{outcome=\"clean\"}", 1},
      {"tunnel_visitor_connections_total{outcome=\"refused\"}", 1},
      {"tunnel_visitor_connections_total{outcome=\"reset_by_agent\"}", 0},
      {"tunnel_bytes_total{direction=\"to_agent\"}", static_cast<long long>(req.size())},
      {"tunnel_bytes_total{direction=\"to_visitor\"}",
       static_cast<long long>(std::strlen(kAnswer))},
      {"tunnel_refusals_total{reason=\"no_agent\"}", 1},
      {"tunnel_refusals_total{reason=\"unknown_token\"}", 1},
      {"tunnel_pairing_codes_pending", 1},
      {"tunnel_visitor_connection_duration_seconds_count", 2},
      {"tunnel_visitor_connection_duration_seconds_bucket{le=\"+Inf\"}", 2},
  };
  std::string scrape;
  // Counters can move just after a client has its answer, so each try scrapes afresh and wants all
  // values in one page. The last page is kept for the failure message.
  auto settled = [&] {
    scrape = Request(control(), "GET", "/metrics").body;
    for (const auto& [series, value] : expected) {
      if (Value(scrape, series) != value) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(settled)) << scrape;

  // The gauge falls back when the agent leaves, while the counter of sessions keeps its 1.
  app->Stop();
  EXPECT_TRUE(WaitUntil([&] {
    scrape = Request(control(), "GET", "/metrics").body;
    return Value(scrape, "tunnel_agents_connected") == 0 &&
           Value(scrape, "tunnel_agent_sessions_total") == 1;
  })) << scrape;
}

// Each duration counts in the first bucket whose bound it does not exceed, and in every later
// one; the sum is in seconds. The version and the process's figures, when known, come along.
TEST(Metrics, DurationsFallInTheirBuckets) {
  Stats stats;
  for (auto d :
       std::vector<std::chrono::steady_clock::duration>{0ms, 3ms, 5ms, 5001us, 7s, 3600s, 2h}) {
    stats.VisitorEnded("clean", d);
  }
  const std::string page = RenderMetrics(stats, {}, {});
  // 0, 3 and 5 ms fall within 0.005, the bound itself included; 5001 us first counts under 0.01, 7
  // s under 10, 3600 s under 3600, and 2 h only under +Inf.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"le=\"0.005\"", "3"}, {"le=\"0.01\"", "4"}, {"le=\"5\"", "4"},    {"le=\"10\"", "5"},
      {"le=\"1800\"", "5"},  {"le=\"3600\"", "6"}, {"le=\"+Inf\"", "7"},
  };
  for (const auto& [le, count] : expected) {
    // The newlines on both sides make the whole line match, so a count of 4 is not found in 43.
    EXPECT_NE(page.find("\ntunnel_visitor_connection_duration_seconds_bucket{" + le + "} " + count +
                        "\n"),
              std::string::npos)
        << le << "\n"
        << page;
  }
  // 0.003 + 0.005 + 0.005001 + 7 + 3600 + 7200 seconds.
  EXPECT_NE(page.find("\ntunnel_visitor_connection_duration_seconds_sum 10807.013001\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\ntunnel_visitor_connection_duration_seconds_count 7\n"), std::string::npos);
  EXPECT_NE(page.find("\ntunnel_visitor_connections_total{outcome=\"clean\"} 7\n"),
            std::string::npos);
  EXPECT_NE(page.find("# TYPE tunnel_build_info gauge\ntunnel_build_info{version=\"" TUNNEL_VERSION
                      "\"} 1\n"),
            std::string::npos)
      << page;
  // Figures that could not be read leave their families out rather than show a made-up value.
  EXPECT_EQ(page.find("process_"), std::string::npos) << page;
}

TEST(Metrics, OnlyLoopbackPeersUnlessRemoteIsAllowed) {
  struct Case {
    const char* peer;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},         {"127.0.0.2", true},    {"::1", true},
      {"::ffff:127.0.0.1", true},  {"10.0.0.1", false},    {"192.0.2.7", false},
      {"::ffff:192.0.2.7", false}, {"2001:db8::1", false}, {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto addr = asio::ip::make_address(c.peer);
    EXPECT_EQ(MetricsAllowed(addr, false), c.loopback);
    EXPECT_TRUE(MetricsAllowed(addr, true));
  }
}

}  // namespace
}  // namespace tunnel::server
