// WebSocket client throughput: the byte-stream view writing and reading binary messages over a
// transport in memory (the framing and masking cost alone) and over loopback TCP, plain and
// TLS, against a peer thread that only sinks or sources bytes. Heap allocations per message are
// counted by replacing the global operator new.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "internal/base/async/rethrow.hpp"
#include "internal/net/dial.hpp"
#include "internal/websocket/conn.hpp"
#include "internal/websocket/frame.hpp"
#include "tests/support/mem_transport.hpp"
#include "tests/support/test_ca.hpp"

namespace {
std::atomic<std::size_t> g_allocs{0};
void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  return CountedAlloc(n);
}
void* operator new[](std::size_t n) {
  return CountedAlloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace tunnel;

using base::RethrowBug;

// Unmasked server frames carrying binary messages of size bytes, back to back.
std::vector<std::uint8_t> ServerFrames(std::size_t size, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(0x82);
    if (size <= 125) {
      out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
      out.push_back(126);
      out.push_back(static_cast<std::uint8_t>(size >> 8));
      out.push_back(static_cast<std::uint8_t>(size));
    } else {
      out.push_back(127);
      for (int s = 56; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> s));
    }
    out.insert(out.end(), size, static_cast<std::uint8_t>(i));
  }
  return out;
}

// Writes state.range(0)-byte messages, one per iteration (or a batch of range(1) per iteration).
void RunWrites(benchmark::State& state, std::shared_ptr<net::Transport> t, asio::io_context& ctx) {
  auto conn = websocket::Conn::Make(ctx.get_executor(), t, {});
  auto view = conn->ByteStreamView();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : 1;
  std::vector<std::uint8_t> msg(size, 0x5A);
  std::vector<std::span<const std::uint8_t>> msgs(batch, std::span<const std::uint8_t>(msg));
  std::size_t allocs = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await view->WriteBatch(msgs);  // warm up
        std::size_t before = g_allocs.load();
        for (auto _ : state) {
          base::IoResult r = co_await view->WriteBatch(msgs);
          if (r.err) {
            state.SkipWithError(r.err.Message().c_str());
            break;
          }
        }
        allocs = g_allocs.load() - before;
        t->Close();
      },
      RethrowBug);
  ctx.run();
  const double messages = static_cast<double>(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
  state.counters["msgs/s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["allocs/msg"] = static_cast<double>(allocs) / std::max(messages, 1.0);
}

// Reads with a 64 KiB buffer until state is done.
void RunReads(benchmark::State& state, std::shared_ptr<net::Transport> t, asio::io_context& ctx,
              std::size_t read_buffer = 64 * 1024) {
  auto conn = websocket::Conn::Make(ctx.get_executor(), t, {});
  auto view = conn->ByteStreamView();
  std::vector<std::uint8_t> buf(read_buffer);
  std::size_t bytes = 0, allocs = 0, reads = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await view->Read(buf);
        std::size_t before = g_allocs.load();
        for (auto _ : state) {
          base::IoResult r = co_await view->Read(buf);
          if (r.err) {
            state.SkipWithError(r.err.Message().c_str());
            break;
          }
          bytes += r.n;
          ++reads;
        }
        allocs = g_allocs.load() - before;
        t->Close();
      },
      RethrowBug);
  ctx.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["allocs/read"] =
      static_cast<double>(allocs) / std::max<double>(static_cast<double>(reads), 1.0);
}

// --- in memory: the framing cost alone ---

void BM_MemoryWrite(benchmark::State& state) {
  asio::io_context ctx;
  RunWrites(state, std::make_shared<testsupport::RepeatingTransport>(std::vector<std::uint8_t>{0}),
            ctx);
}
BENCHMARK(BM_MemoryWrite)->Args({12, 1})->Args({12, 16})->Args({32768, 1})->Args({1 << 20, 1});

void BM_MemoryRead(benchmark::State& state) {
  asio::io_context ctx;
  const auto size = static_cast<std::size_t>(state.range(0));
  auto frames = ServerFrames(size, size < 1024 ? 4096 : 8);
  RunReads(state, std::make_shared<testsupport::RepeatingTransport>(std::move(frames)), ctx,
           size < 1024 ? size : 64 * 1024);
}
BENCHMARK(BM_MemoryRead)->Arg(12)->Arg(32768)->Arg(1 << 20);

void BM_Mask(benchmark::State& state) {
  std::vector<std::uint8_t> src(static_cast<std::size_t>(state.range(0)), 0x33), dst(src.size());
  const std::uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    std::size_t off = 1;
    websocket::MaskCopy(dst.data(), src.data(), src.size(), key, &off);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Mask)->Arg(32768);

// --- loopback TCP, plain and TLS ---

// A peer thread on 127.0.0.1: sinks everything (source == false) or sends frames for ever.
class Peer {
 public:
  Peer(bool tls, bool source) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    if (tls) {
      ca_ = std::make_unique<testsupport::TestCa>();
      setenv("SSL_CERT_FILE", ca_->CaFile().c_str(), 1);
      ctx_.use_certificate_chain(asio::buffer(ca_->Server().cert_pem));
      ctx_.use_private_key(asio::buffer(ca_->Server().key_pem), ssl::context::pem);
    }
    thread_ = std::thread([this, tls, source] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      auto frames = ServerFrames(32768, 16);
      std::vector<std::uint8_t> sink(256 * 1024);
      auto pump = [&](auto& stream) {
        for (;;) {
          if (source) {
            asio::write(stream, asio::buffer(frames), ec);
          } else {
            stream.read_some(asio::buffer(sink), ec);
          }
          if (ec) return;
        }
      };
      if (tls) {
        ssl::stream<tcp::socket&> st(s, ctx_);
        st.handshake(ssl::stream_base::server, ec);
        if (!ec) pump(st);
      } else {
        pump(s);
      }
    });
  }
  ~Peer() {
    thread_.join();
    unsetenv("SSL_CERT_FILE");
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  ssl::context ctx_{ssl::context::tls_server};
  std::unique_ptr<testsupport::TestCa> ca_;
  std::thread thread_;
};

std::shared_ptr<net::Transport> Connect(asio::io_context& ctx, bool tls, std::uint16_t port) {
  std::shared_ptr<net::Transport> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        net::Endpoint ep{tls, "localhost", port};
        auto proxy = net::ProxyConfig::FromValues("", "", "", false);
        auto [t, err] = co_await net::DialEndpoint(ep, proxy);
        if (err) {
          std::fprintf(stderr, "bench_websocket: %s\n", err.Message().c_str());
          std::abort();
        }
        out = t;
      },
      RethrowBug);
  ctx.run();
  ctx.restart();
  return out;
}

void BM_LoopbackWrite(benchmark::State& state) {
  const bool tls = state.range(2) != 0;
  Peer peer(tls, false);
  asio::io_context ctx;
  auto t = Connect(ctx, tls, peer.Port());
  RunWrites(state, t, ctx);
  state.SetLabel(tls ? "tls" : "plain");
}
BENCHMARK(BM_LoopbackWrite)
    ->Args({32768, 1, 0})
    ->Args({32768, 1, 1})
    ->Args({12, 1, 0})
    ->Args({12, 16, 0})
    ->UseRealTime();

void BM_LoopbackRead(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Peer peer(tls, true);
  asio::io_context ctx;
  auto t = Connect(ctx, tls, peer.Port());
  RunReads(state, t, ctx);
  state.SetLabel(tls ? "tls" : "plain");
}
BENCHMARK(BM_LoopbackRead)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
