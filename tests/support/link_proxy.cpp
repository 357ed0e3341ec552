/*
 * Relays each accepted client over its own upstream connection with four coroutines: a reader and
 * a writer per direction, joined by a queue of chunks stamped with the time they may leave. The
 * readers fill the queues up to a limit, and the writers apply delay, stall, rate and cut.
 * Connections and settings are touched on the one relay thread, so they need no lock; the setters
 * run there through Sync, while the counters are atomics read directly. A connection is dropped
 * once both of its writers have ended.
 */
#include "tests/support/link_proxy.hpp"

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
#include <deque>
#include <exception>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/async/rethrow.hpp"

namespace tunnel::testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so each loop
// decides what a failure means.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Settings are re-read this often while a direction waits on them (stalled, blackholed, full).
constexpr auto kRecheck = std::chrono::milliseconds(2);
constexpr std::size_t kReadSize = 64 * 1024;

struct DirSettings {
  std::chrono::milliseconds delay{0};
  std::uint64_t rate = 0;
  bool stall = false;
  std::optional<std::uint64_t> cut;  // bytes still allowed through, when set
};

// Linger on with a zero timeout makes close discard unsent data and send a reset instead of an
// orderly end of stream.
void Abort(tcp::socket& s) {
  boost::system::error_code ignored;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

}  // namespace

struct LinkProxy::Impl {
  struct Chunk {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
  };
  struct Pipe {
    std::deque<Chunk> chunks;
    // Bytes queued and not yet written: Reader adds, Writer subtracts, and Cap limits it.
    std::size_t buffered = 0;
    bool eof = false;
    // Set when the Writer has ended; Finish waits for it in both directions.
    bool done = false;
  };
  struct Conn {
    explicit Conn(asio::io_context& ctx) : client(ctx), upstream(ctx) {}
    tcp::socket client;
    tcp::socket upstream;
    // Indexed like Dir: 0 is client to upstream, 1 the reverse.
    Pipe pipes[2];
    bool aborted = false;
  };

  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  std::string host;
  std::uint16_t upstream_port = 0;
  // Shared by all connections, so a cut is one budget that they use up together.
  DirSettings dirs[2];
  bool blackhole = false;
  std::set<std::shared_ptr<Conn>> conns;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::uint64_t> forwarded[2] = {0, 0};

  // Runs fn on the relay's thread and waits for it.
  template <class Fn>
  void Sync(Fn fn) {
    // Capturing by reference works because the caller blocks until fn has run. Calling this on the
    // relay's own thread would wait for ever.
    std::promise<void> done;
    asio::post(ctx, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  static asio::awaitable<void> Sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kUse);
  }

  // The buffered size at which reading pauses. With 1000000 bytes/s and 40 ms it is 40000 + 65536
  // = 105536 bytes. It is checked before a read, so one read may overshoot it.
  std::size_t Cap(int d) const {
    const DirSettings& s = dirs[d];
    if (s.rate > 0) {
      return static_cast<std::size_t>(s.rate * static_cast<std::uint64_t>(s.delay.count()) / 1000) +
             kReadSize;
    }
    return s.delay.count() > 0 ? std::size_t{64} << 20 : std::size_t{1} << 20;
  }

  // Leaves the connection in conns, so callers may iterate over the set. Closing the sockets ends
  // pending operations, and the coroutines see the flag when they resume.
  void AbortConn(const std::shared_ptr<Conn>& c) {
    if (c->aborted) return;
    c->aborted = true;
    Abort(c->client);
    Abort(c->upstream);
  }

  // The second Writer to end does the cleanup; the result of erase keeps open from being lowered
  // twice.
  void Finish(const std::shared_ptr<Conn>& c) {
    if (!c->pipes[0].done || !c->pipes[1].done) return;
    boost::system::error_code ignored;
    c->client.close(ignored);
    c->upstream.close(ignored);
    if (conns.erase(c) > 0) --open;
  }

  asio::awaitable<void> Reader(std::shared_ptr<Conn> c, int d) {
    tcp::socket& src = d == 0 ? c->client : c->upstream;
    Pipe& p = c->pipes[d];
    std::vector<std::uint8_t> buf(kReadSize);
    for (;;) {
      while (!c->aborted && (blackhole || p.buffered >= Cap(d))) co_await Sleep(kRecheck);
      if (c->aborted) co_return;
      auto [ec, n] = co_await src.async_read_some(asio::buffer(buf), kUse);
      if (c->aborted) co_return;
      if (n > 0) {
        // The delay is fixed on arrival, so a later SetDelay affects only chunks read after it.
        // The queue stays in order: a chunk with an earlier due time still waits behind the one
        // before it.
        p.chunks.push_back(Chunk{Clock::now() + dirs[d].delay,
                                 std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
        p.buffered += n;
      }
      if (ec) {
        if (ec == asio::error::eof) {
          // Only this direction ends here; the other may go on carrying data.
          p.eof = true;
        } else {
          AbortConn(c);  // a reset on one side is passed on as a reset
        }
        co_return;
      }
    }
  }

  asio::awaitable<void> Writer(std::shared_ptr<Conn> c, int d) {
    tcp::socket& dst = d == 0 ? c->upstream : c->client;
    Pipe& p = c->pipes[d];
    for (;;) {
      if (c->aborted) break;
      if (p.chunks.empty()) {
        // The end of stream is passed on only when the queue is empty, so it follows the last
        // byte.
        if (p.eof) {
          boost::system::error_code ignored;
          dst.shutdown(tcp::socket::shutdown_send, ignored);
          break;
        }
        co_await Sleep(kRecheck);
        continue;
      }
      // Reader may append while this coroutine is suspended; push_back on a deque keeps references
      // to its elements valid.
      Chunk& front = p.chunks.front();
      auto now = Clock::now();
      if (front.due > now) {
        // Sleeping at most 5 ms at a time lets an abort be noticed soon, even under a long delay.
        co_await Sleep(std::min<Clock::duration>(front.due - now, std::chrono::milliseconds(5)));
        continue;
      }
      DirSettings& s = dirs[d];
      if (s.stall || blackhole) {
        co_await Sleep(kRecheck);
        continue;
      }
      std::size_t n = front.bytes.size() - front.pos;
      // With a rate, send in slices of about 5 ms worth so the pace is smooth.
      if (s.rate > 0) n = std::min<std::size_t>(n, std::max<std::uint64_t>(1024, s.rate / 200));
      // With 10 bytes left and a chunk of 100, 10 are sent and the connection is aborted below.
      // With 0 left nothing is sent, and the abort comes at once.
      if (s.cut) n = std::min<std::size_t>(n, *s.cut);
      if (n > 0) {
        auto [ec, w] =
            co_await asio::async_write(dst, asio::buffer(front.bytes.data() + front.pos, n), kUse);
        if (ec) {
          AbortConn(c);
          break;
        }
        front.pos += w;
        p.buffered -= w;
        forwarded[d] += w;
        if (front.pos == front.bytes.size()) p.chunks.pop_front();
        // At 1000000 bytes/s a slice is 5000 bytes and the pause 5 ms. Each connection paces
        // itself, so two connections can each reach the full rate.
        if (s.rate > 0) {
          co_await Sleep(std::chrono::microseconds(w * 1000000 / s.rate));
        }
      }
      // Another connection may have used the budget during the write, so the subtraction stops at
      // 0. The 0 stays set and cuts later connections too, until CutAfter is called again.
      if (s.cut) {
        *s.cut -= std::min<std::uint64_t>(*s.cut, n);
        if (*s.cut == 0) {
          AbortConn(c);
          break;
        }
      }
    }
    p.done = true;
    Finish(c);
  }

  asio::awaitable<void> Serve(std::shared_ptr<Conn> c) {
    // The host must be a numeric address, as make_address looks up no names. The port is read
    // here, so SetUpstream leaves established connections alone.
    auto [ec] = co_await c->upstream.async_connect(
        tcp::endpoint(asio::ip::make_address(host), upstream_port), kUse);
    if (ec) {
      AbortConn(c);
      // No Writer was started, so both flags are set by hand; otherwise Finish would never remove
      // the connection.
      c->pipes[0].done = c->pipes[1].done = true;
      Finish(c);
      co_return;
    }
    boost::system::error_code ignored;
    // Without this, small writes could be held back to be merged, adding latency beyond the
    // configured delay.
    c->client.set_option(tcp::no_delay(true), ignored);
    c->upstream.set_option(tcp::no_delay(true), ignored);
    for (int d = 0; d < 2; ++d) {
      asio::co_spawn(ctx, Reader(c, d), asio::detached);
      asio::co_spawn(ctx, Writer(c, d), asio::detached);
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto c = std::make_shared<Conn>(ctx);
      auto [ec] = co_await acceptor.async_accept(c->client, kUse);
      // Only a closed acceptor ends the loop. Other errors are retried after a pause, so a lasting
      // one does not spin the thread.
      if (ec) {
        if (!acceptor.is_open()) co_return;
        co_await Sleep(std::chrono::milliseconds(10));
        continue;
      }
      // Counted before the upstream connect, so a client whose upstream refuses still counts as
      // accepted.
      ++accepted;
      ++open;
      conns.insert(c);
      asio::co_spawn(ctx, Serve(c), asio::detached);
    }
  }
};

LinkProxy::LinkProxy(std::string upstream_host, std::uint16_t upstream_port)
    : impl_(std::make_shared<Impl>()) {
  impl_->host = std::move(upstream_host);
  impl_->upstream_port = upstream_port;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ctx, impl_->AcceptLoop(), base::RethrowBug);
  impl_->thread = std::thread([impl = impl_] {
    // Keeps run() from returning when there is momentarily nothing to do.
    auto guard = asio::make_work_guard(impl->ctx);
    impl->ctx.run();
  });
}

LinkProxy::~LinkProxy() {
  // This must come before stop(): on a stopped context the posted function would not run and Sync
  // would block for ever.
  impl_->Sync([impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& c : impl->conns) impl->AbortConn(c);
  });
  impl_->ctx.stop();
  impl_->thread.join();
}

std::uint16_t LinkProxy::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void LinkProxy::SetUpstream(std::uint16_t upstream_port) {
  impl_->Sync([&] { impl_->upstream_port = upstream_port; });
}

void LinkProxy::SetDelay(Dir d, std::chrono::milliseconds delay) {
  impl_->Sync([&] { impl_->dirs[static_cast<int>(d)].delay = delay; });
}

void LinkProxy::SetRate(Dir d, std::uint64_t bytes_per_second) {
  impl_->Sync([&] { impl_->dirs[static_cast<int>(d)].rate = bytes_per_second; });
}

void LinkProxy::SetStall(Dir d, bool on) {
  impl_->Sync([&] { impl_->dirs[static_cast<int>(d)].stall = on; });
}

void LinkProxy::SetBlackhole(bool on) {
  impl_->Sync([&] { impl_->blackhole = on; });
}

void LinkProxy::ResetAll() {
  impl_->Sync([&] {
    for (auto& c : impl_->conns) impl_->AbortConn(c);
  });
}

void LinkProxy::CutAfter(Dir d, std::optional<std::uint64_t> n) {
  impl_->Sync([&] { impl_->dirs[static_cast<int>(d)].cut = n; });
}

std::size_t LinkProxy::OpenConnections() const {
  return impl_->open;
}
std::size_t LinkProxy::AcceptedConnections() const {
  return impl_->accepted;
}
// Raised after a write completes, so a receiver may hold bytes that are not counted yet.
std::uint64_t LinkProxy::Forwarded(Dir d) const {
  return impl_->forwarded[static_cast<int>(d)];
}

}  // namespace tunnel::testsupport
