// Every I/O error path of a client session: a realistic exchange (a stream the agent opens, one
// the server opens, data both ways, a ping, both close orders, the server's hang-up) runs over
// an in-memory pipe whose agent end fails its Nth operation, or breaks after N bytes, for
// N = 1, 2, ... until the exchange completes untouched. Each broken run must end with the
// injected error as the session's error and nothing left running.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/multiplex/frame.hpp"
#include "internal/multiplex/session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pipe.hpp"
#include "tests/support/run.hpp"

namespace tunnel::multiplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string kAgentHello = "hello from the agent";
const std::string kServerReply = "and hello back from the server";
const std::string kVisitorRequest = "GET / HTTP/1.1\r\nHost: demo\r\n\r\n";
const std::string kAgentAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr std::uint32_t kPingValue = 7;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The server's side, scripted: reads the agent's frames off the byte stream (however the
// session batches its writes) and answers them as a server would.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::shared_ptr<testsupport::PipeEnd> end) : end_(std::move(end)) {}

  struct Frame {
    Header h;
    Bytes payload;
  };

  // The next frame, or nullopt once the connection has ended or broken.
  asio::awaitable<std::optional<Frame>> Next() {
    if (!co_await Fill(kHeaderSize)) co_return std::nullopt;
    Frame f;
    f.h = Decode(buf_.data());
    std::size_t n = f.h.type == static_cast<std::uint8_t>(FrameType::kData) ? f.h.length : 0;
    if (!co_await Fill(kHeaderSize + n)) co_return std::nullopt;
    f.payload.assign(buf_.begin() + kHeaderSize, buf_.begin() + kHeaderSize + n);
    buf_.erase(buf_.begin(), buf_.begin() + kHeaderSize + n);
    co_return f;
  }

  // Reads frames until one matches; false when the connection ends first. Data for `collect`
  // is appended to *data on the way (window updates and the like are passed over).
  // Arguments by value: the coroutine outlives the expression that calls it.
  asio::awaitable<bool> Until(std::function<bool(const Frame&)> match, std::uint32_t collect = 0,
                              std::string* data = nullptr) {
    for (;;) {
      auto f = co_await Next();
      if (!f) co_return false;
      if (data != nullptr && f->h.stream_id == collect)
        data->append(f->payload.begin(), f->payload.end());
      if (match(*f)) co_return true;
    }
  }

  asio::awaitable<bool> Send(FrameType type, std::uint16_t flags, std::uint32_t id,
                             std::uint32_t length, std::string payload = {}) {
    auto h = Encode(type, flags, id, length);
    Bytes out(h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    auto end = end_;
    auto r = co_await end->Write(out);
    co_return !r.err;
  }

  // The script, then the server hangs up (as it does when its side is done).
  asio::awaitable<void> Run() {
    co_await Script();
    end_->CloseNow();
  }

 private:
  asio::awaitable<bool> Fill(std::size_t n) {
    std::uint8_t tmp[4096];
    while (buf_.size() < n) {
      auto end = end_;
      auto r = co_await end->Read(tmp);
      if (r.err) co_return false;
      buf_.insert(buf_.end(), tmp, tmp + r.n);
    }
    co_return true;
  }

  static bool Has(const Frame& f, std::uint32_t id, std::uint16_t flag) {
    return f.h.stream_id == id && (f.h.flags & flag) != 0;
  }

  // Returns early, silently, once the connection breaks: the test judges by the session.
  // The predicates are named: g++ 12 mishandles a lambda temporary inside co_await.
  asio::awaitable<void> Script() {
    std::string got, answer;
    auto syn1 = [](const Frame& f) { return Has(f, 1, kFlagSyn); };
    auto hello_done = [&](const Frame&) { return got.size() >= kAgentHello.size(); };
    auto ping_ack = [](const Frame& f) {
      return f.h.type == static_cast<std::uint8_t>(FrameType::kPing) &&
             (f.h.flags & kFlagAck) != 0 && f.h.length == kPingValue;
    };
    auto fin1 = [](const Frame& f) { return Has(f, 1, kFlagFin); };
    auto fin2 = [](const Frame& f) { return Has(f, 2, kFlagFin); };

    // Stream 1: opened by the agent, data both ways, the server ends first.
    if (!co_await Until(syn1)) co_return;
    if (!co_await Send(FrameType::kWindowUpdate, kFlagAck, 1, 0)) co_return;
    if (!co_await Until(hello_done, 1, &got)) co_return;
    EXPECT_EQ(got, kAgentHello);
    // A ping the agent must answer.
    if (!co_await Send(FrameType::kPing, kFlagSyn, 0, kPingValue)) co_return;
    if (!co_await Until(ping_ack)) co_return;
    if (!co_await Send(FrameType::kData, kFlagFin, 1,
                       static_cast<std::uint32_t>(kServerReply.size()), kServerReply))
      co_return;
    if (!co_await Until(fin1)) co_return;

    // Stream 2: opened by the server for a visitor, as the tunnel does; the server half-closes
    // with its request, the agent answers and closes.
    if (!co_await Send(FrameType::kWindowUpdate, kFlagSyn, 2, 0)) co_return;
    if (!co_await Send(FrameType::kData, kFlagFin, 2,
                       static_cast<std::uint32_t>(kVisitorRequest.size()), kVisitorRequest))
      co_return;
    if (!co_await Until(fin2, 2, &answer)) co_return;
    EXPECT_EQ(answer, kAgentAnswer);
  }

  std::shared_ptr<testsupport::PipeEnd> end_;
  Bytes buf_;
};

// What the agent's side saw.
struct AgentView {
  bool completed = false;  // the whole exchange went through
};

// The agent's side, through the public API only. Stops at the first failure, then waits for
// the session to end: after a clean exchange the server hangs up; after a fault the session
// must notice the broken connection by itself.
asio::awaitable<AgentView> AgentExchange(std::shared_ptr<Session> session) {
  AgentView view;
  // The whole of a stream up to its end; nullopt when the read failed.
  // The whole of a stream up to its end; nullopt when a read failed. The session's end also
  // ends its streams' reads cleanly, so what came is compared, not assumed.
  auto read_all = [](std::shared_ptr<Stream> s) -> asio::awaitable<std::optional<std::string>> {
    std::string all;
    std::uint8_t buf[64];
    for (;;) {
      auto r = co_await s->Read(buf);
      all.append(reinterpret_cast<const char*>(buf), r.n);
      if (base::Is(r.err, base::Errc::kEof)) co_return all;
      if (r.err) co_return std::nullopt;
    }
  };
  do {
    auto [opened, oerr] = co_await session->Open();
    if (oerr) break;
    Bytes hello = B(kAgentHello);
    if ((co_await opened->Write(hello)).err) break;
    auto reply = co_await read_all(opened);
    if (reply != kServerReply) break;
    co_await opened->Close();

    auto [visitor, aerr] = co_await session->Accept();
    if (aerr) break;
    auto request = co_await read_all(visitor);
    if (request != kVisitorRequest) break;
    Bytes answer = B(kAgentAnswer);
    if ((co_await visitor->Write(answer)).err) break;
    co_await visitor->Close();
    view.completed = true;
  } while (false);
  co_await session->Wait();
  co_return view;
}

struct RunResult {
  AgentView agent;
  bool triggered = false;  // the fault fired
  base::Error session_err;
};

RunResult RunOnce(const testsupport::FaultPlan& plan) {
  asio::io_context ctx;
  // Short reads: headers and payloads arrive in pieces, so every refill of the session's
  // reader is an operation the fault can hit.
  testsupport::PipeOptions pipe;
  pipe.max_read = 5;
  auto [agent_end, server_end] = testsupport::MakePipe(ctx.get_executor(), pipe);
  agent_end->InjectFaults(plan);
  Options opts;
  opts.enable_keepalive = false;
  opts.connection_write_timeout = 5s;
  opts.stream_close_timeout = 5s;
  auto [session, err] = Session::Client(ctx.get_executor(), agent_end, opts);
  EXPECT_FALSE(err) << err.Message();
  RunResult out;
  if (err) return out;

  ScriptedServer server(server_end);
  auto server_done = asio::co_spawn(ctx, server.Run(), asio::use_future);
  auto agent_done = asio::co_spawn(ctx, AgentExchange(session), asio::use_future);
  out.agent = testsupport::RunUntilReady(ctx, agent_done, 20s);
  testsupport::RunUntilReady(ctx, server_done, 20s);
  out.triggered = agent_end->FaultTriggered();
  out.session_err = session->Err();
  EXPECT_TRUE(session->IsClosed());
  testsupport::ExpectNothingLeftRunning(ctx);
  return out;
}

// Runs the exchange with make(n) for n = 1, 2, ... until the fault no longer fires; returns
// how many runs broke.
int LoopOverN(const std::function<testsupport::FaultPlan(std::size_t)>& make) {
  testsupport::LogCapture quiet;          // each broken session logs its error
  constexpr std::size_t kMaxRuns = 5000;  // far above what the exchange takes
  for (std::size_t n = 1; n < kMaxRuns; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    RunResult r = RunOnce(make(n));
    if (!r.triggered) {
      EXPECT_TRUE(r.agent.completed) << "no fault, yet the exchange did not complete";
      return static_cast<int>(n - 1);
    }
    // The fault may also hit after the last step of the exchange (the read that would have
    // met the server's hang-up): the session must report it all the same.
    EXPECT_TRUE(base::Is(r.session_err, testsupport::InjectedFaultKind()))
        << "session error: " << r.session_err.Message();
    if (::testing::Test::HasFailure()) return -1;
  }
  ADD_FAILURE() << "the fault still fired after " << kMaxRuns << " runs";
  return -1;
}

TEST(SessionFaultTest, EveryFailedOperationEndsTheSessionWithThatError) {
  int broken = LoopOverN([](std::size_t n) {
    testsupport::FaultPlan p;
    p.fail_op = n;
    return p;
  });
  EXPECT_GT(broken, 20) << "the exchange takes a few dozen operations";
}

TEST(SessionFaultTest, ACutAtEveryByteEndsTheSessionWithThatError) {
  int broken = LoopOverN([](std::size_t n) {
    testsupport::FaultPlan p;
    p.cut_after = n - 1;  // from a cut before the first byte on
    return p;
  });
  EXPECT_GT(broken, 200) << "the exchange moves a few hundred bytes";
}

}  // namespace
}  // namespace tunnel::multiplex
