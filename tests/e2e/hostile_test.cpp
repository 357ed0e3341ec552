// The built tunnel-agent against a tunnel server that attacks it: floods of streams and pings,
// windows that overflow, WebSocket frames of absurd size and plain garbage. Whatever the server
// does, the agent process must stay up, keep its memory and descriptors bounded, and either go on
// serving or end the session with a log line and come back 5 s later.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile_server.hpp"
#include "tests/support/process.hpp"

namespace tunnel {
namespace {

using testsupport::OpenFds;
using testsupport::RssKiB;

namespace asio = boost::asio;
namespace mux = testsupport::mux;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::HostileServer;
using testsupport::Process;
using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Generous: the agent under test runs with AddressSanitizer, whose allocator keeps some slack.
constexpr long kRssGrowthLimitKiB = 64 * 1024;
constexpr int kStreamCap = 4096;

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::uint64_t Fnv1a(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;

// The local service behind the agent, on its own thread. Its mode applies to connections
// accepted from then on: echo, swallow everything (counting and hashing it), or hold the
// connection open without ever reading it.
class LocalService {
 public:
  enum class Mode { kEcho, kSink, kHold };
  explicit LocalService(Mode mode, std::uint16_t port = 0)
      : mode_(mode), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), port}) {
    acceptor_.listen(4096);
    asio::co_spawn(ctx_, Accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~LocalService() {
    asio::post(ctx_, [this] {
      held_.clear();
      ctx_.stop();
    });
    thread_.join();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void SetMode(Mode mode) { mode_ = mode; }
  int accepted() const { return accepted_.load(); }
  std::uint64_t sunk() const { return sunk_.load(); }
  std::uint64_t sunk_hash() const {
    std::lock_guard lock(mu_);
    return hash_;
  }

 private:
  asio::awaitable<void> Accept() {
    asio::steady_timer pause(ctx_);
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kUse);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {  // out of descriptors: leave the rest in the kernel's queue for a while
        pause.expires_after(10ms);
        co_await pause.async_wait(kUse);
        continue;
      }
      ++accepted_;
      switch (mode_.load()) {
        case Mode::kHold: held_.push_back(std::move(s)); break;
        case Mode::kEcho: asio::co_spawn(ctx_, Echo(std::move(s)), asio::detached); break;
        case Mode::kSink: asio::co_spawn(ctx_, Sink(std::move(s)), asio::detached); break;
      }
    }
  }
  static asio::awaitable<void> Echo(tcp::socket s) {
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
  asio::awaitable<void> Sink(tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      {
        std::lock_guard lock(mu_);
        hash_ = Fnv1a(hash_, buf.data(), n);
      }
      sunk_ += n;
      if (ec) break;
    }
  }

  std::atomic<Mode> mode_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::atomic<std::uint64_t> sunk_{0};
  mutable std::mutex mu_;
  std::uint64_t hash_ = kFnvBasis;
  std::thread thread_;
};

std::uint16_t FreePort() {
  asio::io_context c;
  tcp::acceptor a(c, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::unique_ptr<Process> StartAgent(std::uint16_t control_port, const std::string& local) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  // Without the sanitizer's quarantine, freed memory is reused and RSS reflects what is live.
  env.emplace("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0");
  auto p = Process::Start({TUNNEL_AGENT_BIN, "-server", "127.0.0.1:" + std::to_string(control_port),
                           "-local", local, "-subdomain", "hostile", "-token", "hostile-token"},
                          env);
  EXPECT_NE(p, nullptr);
  return p;
}

// The agent's process as a user sees it: still running, no sanitizer report.
void ExpectAlive(Process& agent) {
  EXPECT_FALSE(agent.Wait(0ms).has_value()) << "the agent exited\n" << agent.Stderr();
  const std::string log = agent.Stderr();
  for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << report << "\n" << log;
  }
}

// Peak RSS and descriptors of a process, sampled while a test waits.
struct Peak {
  explicit Peak(int pid) : pid(pid), rss_base(RssKiB(pid)), fds_base(OpenFds(pid)) {}
  void Sample() {
    rss = std::max(rss, RssKiB(pid));
    fds = std::max(fds, OpenFds(pid));
  }
  std::string Describe() const {
    return "RSS " + std::to_string(rss_base) + " KiB at start, peak " + std::to_string(rss) +
           " KiB; descriptors " + std::to_string(fds_base) + " at start, peak " +
           std::to_string(fds);
  }
  int pid;
  long rss_base;
  int fds_base;
  long rss = 0;
  int fds = 0;
};

bool WaitSampling(Peak& peak, const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    peak.Sample();
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// One request through a fresh stream: SYN, the bytes and FIN; the local echo service must send
// them back, followed by the agent's FIN.
void ExpectEchoExchange(HostileServer& server, std::uint32_t id, std::size_t size) {
  auto payload = RandomBytes(size, id);
  std::vector<std::uint8_t> syn;
  mux::AppendHeader(syn, mux::kWindowUpdate, mux::kSyn, id, 0);
  server.Send(std::move(syn));
  ASSERT_TRUE(server.SendData(id, payload, 20s)) << "stream " << id;
  std::vector<std::uint8_t> fin;
  mux::AppendHeader(fin, mux::kWindowUpdate, mux::kFin, id, 0);
  server.Send(std::move(fin));
  const std::string want(payload.begin(), payload.end());
  ASSERT_TRUE(HostileServer::WaitUntil(
      [&] { return server.StreamFinished(id) && server.StreamData(id).size() >= want.size(); },
      20s))
      << "stream " << id << ": " << server.StreamData(id).size() << " of " << size
      << " bytes back, finished " << server.StreamFinished(id);
  EXPECT_TRUE(server.StreamData(id) == want) << "stream " << id << " came back altered";
}

struct Rig {
  HostileServer server;
  std::unique_ptr<Process> agent;
};

// Starts the agent against the hostile server and waits for its first session.
void Connect(Rig& s, const std::string& local) {
  s.agent = StartAgent(s.server.port(), local);
  ASSERT_TRUE(s.agent->WaitForStderr("Tunnel established!", 20s)) << s.agent->Stderr();
  ASSERT_TRUE(s.server.WaitForConnections(1, 5s));
}

// ---- (a) a flood of streams that never end --------------------------------------------------

struct Flood {
  const char* name;
  bool holding;         // the local service accepts and holds every connection; else refuses
  std::uint32_t syns;   // streams opened, never ended by the server
  std::uint32_t batch;  // SYNs per write; the next batch waits until these are answered
};

void PrintTo(const Flood& f, std::ostream* os) {
  *os << f.name;
}

class StreamFlood : public ::testing::TestWithParam<Flood> {};

// SYNs that the server never ends. Every one must be answered (ACK or RST), the agent's memory,
// descriptors and log must stay bounded, and the session must survive. One burst mostly meets
// the accept backlog; batches the agent can keep up with meet the limit on concurrent streams.
// Held streams cost memory (a stream, its forwarding task and buffers touched so far: about
// 35 KiB each in the sanitizer build, 14 KiB in the release build), so the bound here is per
// stream up to the cap: without the cap, 8192 held streams cost about 276 MiB.
TEST_P(StreamFlood, SynsWithoutFin) {
  const Flood& flood = GetParam();
  const std::uint16_t local_port = FreePort();
  std::unique_ptr<LocalService> local;
  if (flood.holding) local = std::make_unique<LocalService>(LocalService::Mode::kHold, local_port);
  Rig s;
  Connect(s, "127.0.0.1:" + std::to_string(local_port));
  Peak peak(s.agent->pid());

  const auto start = Clock::now();
  bool answered = true;
  for (std::uint32_t first = 1; first <= flood.syns && answered; first += flood.batch) {
    const std::uint32_t last = std::min(flood.syns, first + flood.batch - 1);
    std::vector<std::uint8_t> burst;
    burst.reserve((last - first + 1) * 12);
    for (std::uint32_t i = first; i <= last; ++i) {
      mux::AppendHeader(burst, mux::kWindowUpdate, mux::kSyn, 2 * i, 0);
    }
    s.server.Send(std::move(burst));
    answered = WaitSampling(
        peak, [&] { return s.server.StreamsAnswered() >= last; }, 90s);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Let the forwarding tasks reach the local service: wait until its count stops moving.
  int last = -1;
  auto stable_since = Clock::now();
  WaitSampling(
      peak,
      [&] {
        const int now = local ? local->accepted() : CountOf(s.agent->Stderr(), "Failed to dial");
        if (now != last) {
          last = now;
          stable_since = Clock::now();
        }
        return Clock::now() - stable_since > 1s;
      },
      60s);
  const std::string log = s.agent->Stderr();
  std::cerr << "[ flood    ] " << flood.name << ": answered " << s.server.StreamsAnswered()
            << " in " << took.count() << " ms, acked " << s.server.StreamsAcked() << ", reset "
            << s.server.StreamsReset() << ", local accepted " << (local ? local->accepted() : 0)
            << ", dial failures " << CountOf(log, "Failed to dial local service")
            << ", [WARN] lines " << CountOf(log, "[WARN]") << ", log " << log.size() << " bytes; "
            << peak.Describe() << "\n";

  EXPECT_TRUE(answered) << s.server.StreamsAnswered() << " of " << flood.syns << " SYNs answered";
  ExpectAlive(*s.agent);
  EXPECT_LT(peak.rss - peak.rss_base, kRssGrowthLimitKiB + kStreamCap * 40L) << peak.Describe();
  EXPECT_LE(peak.fds, peak.fds_base + kStreamCap + 64) << peak.Describe();
  if (flood.holding) {
    EXPECT_LE(s.server.StreamsAcked(), static_cast<std::size_t>(kStreamCap));
    EXPECT_LE(local->accepted(), kStreamCap);
  }
  // A line per refused stream would turn one burst into megabytes of log.
  EXPECT_LE(CountOf(log, "[WARN]"), 100) << log.substr(0, 2000);
  EXPECT_EQ(CountOf(log, "Agent error"), 0) << log.substr(0, 2000);

  // The server lets go of its streams, the service comes back to life, and the same session
  // serves a normal request.
  if (flood.holding) {
    std::vector<std::uint8_t> resets;
    for (std::uint32_t i = 1; i <= flood.syns; ++i) {
      mux::AppendHeader(resets, mux::kWindowUpdate, mux::kRst, 2 * i, 0);
    }
    s.server.Send(std::move(resets));
    local->SetMode(LocalService::Mode::kEcho);
  } else {
    local = std::make_unique<LocalService>(LocalService::Mode::kEcho, local_port);
  }
  ASSERT_TRUE(s.server.WaitSent(30s));
  ExpectEchoExchange(s.server, 2 * flood.syns + 2, 1000);
  EXPECT_EQ(s.server.Connections(), 1);
  ExpectAlive(*s.agent);
}

INSTANTIATE_TEST_SUITE_P(Hostile, StreamFlood,
                         ::testing::Values(Flood{"BurstLocalRefuses", false, 100000, 100000},
                                           Flood{"BurstLocalHolds", true, 100000, 100000},
                                           Flood{"BatchesLocalHolds", true, 8192, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- (b) pings while the server reads nothing ---------------------------------------------

// The server pings as fast as the agent takes them and reads none of the answers. The answers
// cannot leave, so the agent must stop taking pings (or drop answers) rather than queue them
// without end; once the server reads again, the session is still there.
TEST(Hostile, PingFloodWhileServerDoesNotRead) {
  LocalService local(LocalService::Mode::kEcho);
  Rig s;
  Connect(s, local.Addr());
  Peak peak(s.agent->pid());

  s.server.SetReading(false);
  constexpr std::size_t kBatch = 1 << 20;  // bytes of pings per message
  std::uint32_t value = 1;
  std::uint64_t queued = 0;
  const auto flood_end = Clock::now() + 5s;
  while (Clock::now() < flood_end) {
    peak.Sample();
    if (s.server.Unsent() < 4 * kBatch) {
      std::vector<std::uint8_t> pings;
      pings.reserve(kBatch);
      while (pings.size() + 12 <= kBatch)
        mux::AppendHeader(pings, mux::kPing, mux::kSyn, 0, value++);
      queued += pings.size();
      s.server.Send(std::move(pings));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  peak.Sample();
  const std::uint64_t written = s.server.Written();
  std::cerr << "[ pings    ] " << written / 12 << " pings taken by the agent while unread, "
            << queued / 12 << " queued; " << peak.Describe() << "\n";
  ExpectAlive(*s.agent);
  EXPECT_LT(peak.rss - peak.rss_base, kRssGrowthLimitKiB) << peak.Describe();

  s.server.SetReading(true);
  EXPECT_TRUE(WaitSampling(
      peak, [&] { return s.server.Unsent() == 0; }, 60s))
      << s.server.Unsent() << " bytes of pings still unsent";
  EXPECT_LT(peak.rss - peak.rss_base, kRssGrowthLimitKiB) << peak.Describe();
  EXPECT_GT(s.server.FramesWithFlag(mux::kPing, mux::kAck), 0u);
  EXPECT_LE(s.server.FramesWithFlag(mux::kPing, mux::kAck), queued / 12);
  ExpectEchoExchange(s.server, 2, 100000);
  EXPECT_EQ(CountOf(s.agent->Stderr(), "Agent error"), 0) << s.agent->Stderr();
  EXPECT_EQ(s.server.Connections(), 1);
  ExpectAlive(*s.agent);
}

// ---- (c) a send window past 2^32 ------------------------------------------------------------

// Window updates for one stream that add up to more than 2^32 bytes: the agent's count must not
// wrap (a wrapped window would stall the stream or, worse, let it send without limit). The
// window is a 32-bit count, so the agent keeps it at its ceiling and the stream goes on.
TEST(Hostile, WindowUpdatesPastTwoToThe32) {
  LocalService local(LocalService::Mode::kEcho);
  Rig s;
  Connect(s, local.Addr());
  std::vector<std::uint8_t> frames;
  mux::AppendHeader(frames, mux::kWindowUpdate, mux::kSyn, 2, 0);
  for (int i = 0; i < 3; ++i) mux::AppendHeader(frames, mux::kWindowUpdate, 0, 2, 0xFFFFFFFFu);
  s.server.Send(std::move(frames));
  ASSERT_TRUE(HostileServer::WaitUntil([&] { return s.server.StreamsAcked() >= 1; }, 10s));

  // 1 MiB each way on that stream, then a fresh stream beside it.
  auto payload = RandomBytes(1 << 20, 99);
  ASSERT_TRUE(s.server.SendData(2, payload, 30s));
  std::vector<std::uint8_t> fin;
  mux::AppendHeader(fin, mux::kWindowUpdate, mux::kFin, 2, 0);
  s.server.Send(std::move(fin));
  ASSERT_TRUE(HostileServer::WaitUntil(
      [&] { return s.server.StreamFinished(2) && s.server.StreamData(2).size() >= payload.size(); },
      30s))
      << s.server.StreamData(2).size() << " bytes back\n"
      << s.agent->Stderr();
  EXPECT_TRUE(s.server.StreamData(2) == std::string(payload.begin(), payload.end()));
  ExpectEchoExchange(s.server, 4, 1000);
  EXPECT_EQ(CountOf(s.agent->Stderr(), "Agent error"), 0) << s.agent->Stderr();
  ExpectAlive(*s.agent);
}

// ---- (d), (f) broken WebSocket framing ends the session -------------------------------------

struct BrokenFraming {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool then_close;     // the server ends the TCP connection after the bytes
  const char* logged;  // expected in the agent's error line; "" for any
};

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<BrokenFraming> BrokenFramings() {
  return {
      // A length with its top bit set: no buffer of that size can exist.
      {"LengthTwoToThe63", mux::WsBinaryHeader(std::uint64_t{1} << 63), false,
       "received negative payload length"},
      {"LengthAllOnes", mux::WsBinaryHeader(~std::uint64_t{0}), false,
       "received negative payload length"},
      // Garbage right after the 101 answer, then the connection ends.
      {"RandomBytesSeed1", RandomBytes(1 << 20, 1), true, ""},
      {"RandomBytesSeed2", RandomBytes(1 << 20, 2), true, ""},
      {"RandomBytesSeed3", RandomBytes(4096, 3), true, ""},
      // Past the first byte's checks: a binary frame whose length, mask bit and payload are noise.
      {"BinaryOpcodeThenRandom", Concat({0x82}, RandomBytes(1 << 20, 6)), true, ""},
      // Garbage inside a well-formed binary message: the multiplexer must refuse it.
      {"RandomMuxBytes", Concat(mux::WsBinaryHeader(65536), RandomBytes(65536, 4)), false, ""},
  };
}

void PrintTo(const BrokenFraming& b, std::ostream* os) {
  *os << b.name;
}

class BrokenFramingTest : public ::testing::TestWithParam<BrokenFraming> {};

// The session ends with a logged error, the agent comes back 5 s later, and the new session
// carries a normal exchange.
TEST_P(BrokenFramingTest, SessionEndsAndAgentReconnects) {
  const BrokenFraming& c = GetParam();
  LocalService local(LocalService::Mode::kEcho);
  Rig s;
  Connect(s, local.Addr());
  Peak peak(s.agent->pid());
  s.server.SendRaw(c.bytes);
  if (c.then_close) {
    ASSERT_TRUE(s.server.WaitSent(10s));
    s.server.Drop();
  }
  ASSERT_TRUE(s.agent->WaitForStderr("Agent error: session accept failed: ", 15s))
      << s.agent->Stderr();
  {
    const std::string log = s.agent->Stderr();
    const auto at = log.find("Agent error: ");
    std::cerr << "[ framing  ] " << log.substr(at, log.find('\n', at) - at) << "\n";
  }
  if (*c.logged) {
    EXPECT_NE(s.agent->Stderr().find(c.logged), std::string::npos) << s.agent->Stderr();
  }
  ASSERT_TRUE(s.agent->WaitForStderr("Reconnecting in 5 seconds...\n", 5s)) << s.agent->Stderr();
  ASSERT_TRUE(WaitSampling(
      peak, [&] { return s.server.Connections() >= 2; }, 15s))
      << s.agent->Stderr();
  ASSERT_TRUE(s.server.EndedAt(1).has_value());
  // A pause never runs short; the bound only proves there was one.
  EXPECT_GE(*s.server.OpenedAt(2) - *s.server.EndedAt(1), 4500ms);
  ASSERT_TRUE(s.agent->WaitForStderr("Tunnel established!", 10s, 2)) << s.agent->Stderr();
  ExpectEchoExchange(s.server, 2, 10000);
  peak.Sample();
  EXPECT_LT(peak.rss - peak.rss_base, kRssGrowthLimitKiB) << peak.Describe();
  ExpectAlive(*s.agent);
}

INSTANTIATE_TEST_SUITE_P(Hostile, BrokenFramingTest, ::testing::ValuesIn(BrokenFramings()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- (e) a huge WebSocket frame, trickled ---------------------------------------------------

class HugeFrame : public ::testing::TestWithParam<std::uint64_t> {};

// One binary frame that claims far more than any memory, whose payload then trickles in as
// ordinary multiplexer frames: the agent must treat it as the stream it is, forwarding bytes as
// they come, never allocating the claimed size.
TEST_P(HugeFrame, ClaimedSizeIsNeverAllocated) {
  constexpr std::size_t kTrickle = 4 << 20;
  LocalService local(LocalService::Mode::kSink);
  Rig s;
  // Inside a frame the test wrote by hand, an answer in a frame of its own would break it.
  s.server.SetAnswerPings(false);
  Connect(s, local.Addr());
  Peak peak(s.agent->pid());

  s.server.SendRaw(mux::WsBinaryHeader(GetParam()));
  std::vector<std::uint8_t> syn;
  mux::AppendHeader(syn, mux::kWindowUpdate, mux::kSyn, 2, 0);
  s.server.SendRaw(std::move(syn));
  auto payload = RandomBytes(kTrickle, 5);
  // The trickle: window by window, as the agent hands the bytes on.
  ASSERT_TRUE(s.server.SendData(2, payload, 60s, /*raw=*/true)) << s.agent->Stderr();
  ASSERT_TRUE(WaitSampling(
      peak, [&] { return local.sunk() >= kTrickle; }, 30s))
      << local.sunk() << " of " << kTrickle << " bytes reached the local service\n"
      << s.agent->Stderr();
  EXPECT_EQ(local.sunk_hash(), Fnv1a(kFnvBasis, payload.data(), payload.size()));
  // Still inside the same frame, the session answers pings. A read inside a frame returns once
  // its buffer is full or the frame ends, so enough of them are sent to fill a few reads.
  std::vector<std::uint8_t> pings;
  for (std::uint32_t v = 1; v <= 1024; ++v) mux::AppendHeader(pings, mux::kPing, mux::kSyn, 0, v);
  s.server.SendRaw(std::move(pings));
  EXPECT_TRUE(HostileServer::WaitUntil(
      [&] { return s.server.FramesWithFlag(mux::kPing, mux::kAck) >= 512; }, 10s))
      << s.server.FramesWithFlag(mux::kPing, mux::kAck) << " pings answered";
  peak.Sample();
  std::cerr << "[ huge     ] claimed " << GetParam() << " bytes: " << peak.Describe() << "\n";
  EXPECT_LT(peak.rss - peak.rss_base, kRssGrowthLimitKiB) << peak.Describe();
  EXPECT_EQ(CountOf(s.agent->Stderr(), "Agent error"), 0) << s.agent->Stderr();
  ExpectAlive(*s.agent);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HugeFrame,
                         ::testing::Values(std::uint64_t{1} << 30, (std::uint64_t{1} << 63) - 1),
                         [](const auto& info) {
                           return info.param == (std::uint64_t{1} << 30) ? "OneGiB"
                                                                         : "TwoToThe63Minus1";
                         });

}  // namespace
}  // namespace tunnel
