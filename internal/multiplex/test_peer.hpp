// Test fixture shared by the multiplexer's tests: a client session over an in-memory pipe,
// with the test playing the server by writing and expecting exact bytes on the other end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/multiplex/session.hpp"
#include "tests/support/pipe.hpp"
#include "tests/support/run.hpp"

namespace tunnel::multiplex {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes Frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  auto h = Encode(type, flags, id, length);
  return Bytes(h.begin(), h.end());
}
inline Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
// Bytes from text; braced lists of bytes inside co_await expressions trip g++ 12.
inline Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}
inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Completion handler for spawned test tasks: a failure surfaces from io_context::run.
using testsupport::Rethrow;

// A coroutine started at once (co_spawn with use_awaitable would only start it when awaited),
// whose result is collected later with Result().
template <typename T>
class Started {
 public:
  Started(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw)
      : ex_(ex), st_(std::make_shared<State>()) {
    boost::asio::co_spawn(ex, std::move(aw), [st = st_](std::exception_ptr e, T v) {
      st->error = e;
      st->value = std::move(v);
      st->done = true;
      st->event.NotifyAll();
    });
  }
  bool Done() const { return st_->done; }
  boost::asio::awaitable<T> Result() {
    auto st = st_;
    while (!st->done) co_await st->event.Wait(ex_);
    if (st->error) std::rethrow_exception(st->error);
    co_return std::move(*st->value);
  }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    base::Notifier event;
  };
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

// Timings short enough for tests but far from anything a loaded machine could hit by accident.
inline Options FastOptions() {
  Options o;
  o.enable_keepalive = false;
  o.connection_write_timeout = 300ms;
  o.stream_close_timeout = 200ms;
  return o;
}

class SessionTest : public ::testing::Test {
 protected:
  // A sink of its own rather than the shared LogCapture: these tests compare the messages as
  // a list, without their time prefix, and clear it between cases.
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      // Drop the date and time prefix and the line feed; keep the message.
      std::string msg(line.substr(20));
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      logs_.push_back(std::move(msg));
    });
  }
  void TearDown() override { base::SetLogSink({}); }

  void Start(Options opts = FastOptions(), testsupport::PipeOptions pipe = {}) {
    auto [a, b] = testsupport::MakePipe(ctx_.get_executor(), pipe);
    agent_ = a;
    peer_ = b;
    auto [s, err] = Session::Client(ctx_.get_executor(), agent_, opts);
    ASSERT_FALSE(err) << err.Message();
    session_ = s;
  }

  // Runs body as the peer; then ends the transport and lets the session finish. Every task
  // must have ended by then, or the context would not stop.
  void Run(std::function<boost::asio::awaitable<void>()> body) {
    auto fut = boost::asio::co_spawn(
        ctx_,
        [&]() -> boost::asio::awaitable<void> {
          co_await body();
          co_await peer_->Close();
          co_await session_->Wait();
        },
        boost::asio::use_future);
    ctx_.run_for(60s);
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready) << "test body did not finish";
    fut.get();
    EXPECT_TRUE(ctx_.stopped()) << "work left running after the session ended";
  }

  boost::asio::awaitable<void> Send(const Bytes& b) {
    auto r = co_await peer_->Write(b);
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  boost::asio::awaitable<void> SendFrame(FrameType t, std::uint16_t flags, std::uint32_t id,
                                         std::uint32_t len) {
    co_await Send(Frame(t, flags, id, len));
  }
  // The agent's next write, exactly.
  boost::asio::awaitable<Bytes> Next() {
    auto [msg, err] = co_await peer_->ReadMessage();
    EXPECT_FALSE(err) << err.Message();
    co_return msg;
  }
  boost::asio::awaitable<void> Expect(const Bytes& want) {
    Bytes got = co_await Next();
    EXPECT_EQ(got, want);
  }
  // Lets every ready task run for a while, so that "nothing was sent" can be asserted.
  boost::asio::awaitable<void> Settle(int rounds = 50) {
    for (int i = 0; i < rounds; ++i) {
      co_await boost::asio::post(ctx_.get_executor(), boost::asio::use_awaitable);
    }
  }
  boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(ctx_.get_executor(), d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  boost::asio::awaitable<std::shared_ptr<Stream>> AcceptOk() {
    auto [s, err] = co_await session_->Accept();
    EXPECT_FALSE(err) << err.Message();
    co_return s;
  }
  // Opens stream id from the peer's side and accepts it, consuming the acknowledgement.
  boost::asio::awaitable<std::shared_ptr<Stream>> OpenFromPeer(std::uint32_t id) {
    co_await SendFrame(FrameType::kWindowUpdate, kFlagSyn, id, 0);
    auto s = co_await AcceptOk();
    co_await Expect(Frame(FrameType::kWindowUpdate, kFlagAck, id, 0));
    co_return s;
  }
  // Reads until EOF or error; returns the bytes and the final error.
  boost::asio::awaitable<std::pair<Bytes, base::Error>> ReadAll(Stream& s, std::size_t chunk) {
    Bytes all;
    Bytes buf(chunk);
    while (true) {
      auto r = co_await s.Read(buf);
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) co_return std::pair{all, r.err};
    }
  }
  bool Logged(std::string_view line) const {
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  boost::asio::io_context ctx_;
  std::shared_ptr<testsupport::PipeEnd> agent_;
  std::shared_ptr<testsupport::PipeEnd> peer_;
  std::shared_ptr<Session> session_;
  std::vector<std::string> logs_;
  Bytes buf8_ = Bytes(8);
};

}  // namespace tunnel::multiplex
