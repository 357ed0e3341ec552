// Multiplexer throughput and footprint: a client session and a server session over the
// in-memory pipe on one io_context, so the numbers are the multiplexer's own cost (plus the
// pipe's memcpy), not the network's. Heap use is counted by replacing the global operator new.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "internal/base/async/rethrow.hpp"
#include "internal/multiplex/frame.hpp"
#include "internal/multiplex/session.hpp"
#include "tests/support/pipe.hpp"

namespace {

std::size_t g_allocs = 0;
std::size_t g_heap = 0;
std::size_t g_heap_peak = 0;

void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  ++g_allocs;
  g_heap += malloc_usable_size(p);
  if (g_heap > g_heap_peak) g_heap_peak = g_heap;
  return p;
}
void CountedFree(void* p) {
  if (p == nullptr) return;
  g_heap -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return CountedAlloc(n);
}
void* operator new[](std::size_t n) {
  return CountedAlloc(n);
}
void operator delete(void* p) noexcept {
  CountedFree(p);
}
void operator delete[](void* p) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedFree(p);
}

namespace {

namespace asio = boost::asio;
using tunnel::multiplex::Session;
using tunnel::multiplex::Stream;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_multiplex: %s\n", what);
    std::abort();
  }
}

using tunnel::base::RethrowBug;

// Runs the context until flag is set (the sessions' own tasks never let run() return).
void RunUntil(asio::io_context& ctx, const bool& flag) {
  while (!flag) ctx.run_one();
}

struct Pair {
  asio::io_context ctx;
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;

  Pair() {
    auto [a, b] = tunnel::testsupport::MakePipe(ctx.get_executor());
    client = Session::Client(ctx.get_executor(), a).first;
    server = Session::Server(ctx.get_executor(), b).first;
  }
  ~Pair() {
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          server->Close();
          co_await server->Wait();
          co_await client->Wait();
          done = true;
        },
        RethrowBug);
    RunUntil(ctx, done);
    ctx.run();
  }

  // n streams opened by the server and accepted by the client: {server side, client side}.
  std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> Open(std::size_t n) {
    std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> out(n);
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (auto& p : out) {
            auto [s, err] = co_await server->Open();
            Check(!err, "open");
            auto [c, aerr] = co_await client->Accept();
            Check(!aerr, "accept");
            p = {s, c};
          }
          done = true;
        },
        RethrowBug);
    RunUntil(ctx, done);
    return out;
  }
};

asio::awaitable<void> WriteN(std::shared_ptr<Stream> s, std::size_t total, std::size_t piece) {
  static std::vector<std::uint8_t> src(1 << 20, 0x5a);
  for (std::size_t done = 0; done < total; done += piece) {
    auto r = co_await s->Write(std::span(src).first(std::min(piece, total - done)));
    Check(!r.err, "write");
  }
}

asio::awaitable<void> ReadN(std::shared_ptr<Stream> s, std::size_t total, std::size_t piece,
                            std::size_t* left) {
  std::vector<std::uint8_t> buf(piece);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await s->Read(buf);
    Check(!r.err, "read");
    got += r.n;
  }
  --*left;
}

// Moves `total` bytes over each of the given stream pairs, writes and reads of `piece` bytes.
// from_server picks the direction.
void Transfer(Pair& p,
              std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>>& streams,
              std::size_t total, std::size_t piece, bool from_server) {
  std::size_t left = streams.size();
  for (auto& [s, c] : streams) {
    auto& w = from_server ? s : c;
    auto& r = from_server ? c : s;
    asio::co_spawn(p.ctx, WriteN(w, total, piece), RethrowBug);
    asio::co_spawn(p.ctx, ReadN(r, total, piece, &left), RethrowBug);
  }
  while (left > 0) p.ctx.run_one();
}

// One stream, 64 MiB per iteration in 32 KiB writes and reads. Arg 0: server to client (what
// the agent reads), 1: client to server (what the agent writes).
void BM_BulkOneStream(benchmark::State& state) {
  constexpr std::size_t kBytes = 64 << 20;
  constexpr std::size_t kPiece = 32768;
  Pair p;
  auto streams = p.Open(1);
  Transfer(p, streams, kBytes, kPiece, state.range(0) == 0);  // warm the pools
  std::size_t allocs = 0;
  for (auto _ : state) {
    std::size_t before = g_allocs;
    Transfer(p, streams, kBytes, kPiece, state.range(0) == 0);
    allocs += g_allocs - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  double frames = static_cast<double>(state.iterations()) * (kBytes / kPiece);
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
}
BENCHMARK(BM_BulkOneStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Many small writes (64 bytes each) on `range(0)` streams at once: per-frame overhead, and how
// well the sender batches frames from several writers.
void BM_SmallFrames(benchmark::State& state) {
  constexpr std::size_t kPiece = 64;
  constexpr std::size_t kPerStream = 1 << 20;
  Pair p;
  auto streams = p.Open(static_cast<std::size_t>(state.range(0)));
  std::size_t per = kPerStream / streams.size();
  Transfer(p, streams, per, kPiece, false);
  std::size_t allocs = 0;
  for (auto _ : state) {
    std::size_t before = g_allocs;
    Transfer(p, streams, per, kPiece, false);
    allocs += g_allocs - before;
  }
  double frames =
      static_cast<double>(state.iterations()) * static_cast<double>(per / kPiece * streams.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(frames) * kPiece);
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
}
BENCHMARK(BM_SmallFrames)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// 1000 streams carrying 1 MiB each at once (server to client): total time and peak heap.
void BM_ThousandStreams(benchmark::State& state) {
  constexpr std::size_t kStreams = 1000;
  constexpr std::size_t kBytes = 1 << 20;
  for (auto _ : state) {
    std::size_t base = g_heap;
    g_heap_peak = g_heap;
    Pair p;
    auto streams = p.Open(kStreams);
    Transfer(p, streams, kBytes, 32768, true);
    state.counters["peak_heap_MiB"] = static_cast<double>(g_heap_peak - base) / (1 << 20);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreams * kBytes));
}
BENCHMARK(BM_ThousandStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap held by the client session per idle, established stream (no buffered data), measured
// with a raw peer that only opens streams and reads the acknowledgements.
void BM_IdleStreamFootprint(benchmark::State& state) {
  constexpr std::uint32_t kStreams = 10000;
  for (auto _ : state) {
    asio::io_context ctx;
    auto [a, b] = tunnel::testsupport::MakePipe(ctx.get_executor());
    // Above the default limit on streams the peer may open, which would reset the rest.
    tunnel::multiplex::Options opts;
    opts.max_incoming_streams = kStreams;
    auto client = Session::Client(ctx.get_executor(), a, opts).first;
    std::vector<std::shared_ptr<Stream>> held;
    held.reserve(kStreams);
    std::size_t base = 0;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&, peer = b]() -> asio::awaitable<void> {
          std::uint8_t sink[4096];
          base = g_heap;
          for (std::uint32_t i = 0; i < kStreams; ++i) {
            auto h = tunnel::multiplex::Encode(tunnel::multiplex::FrameType::kWindowUpdate,
                                               tunnel::multiplex::kFlagSyn, 2 + 2 * i, 0);
            co_await peer->Write(h);
            auto [s, err] = co_await client->Accept();
            Check(!err, "accept");
            held.push_back(std::move(s));
            while (peer->Buffered() > 0) co_await peer->Read(sink);
          }
          done = true;
        },
        RethrowBug);
    RunUntil(ctx, done);
    state.counters["bytes_per_idle_stream"] =
        static_cast<double>(g_heap - base) / static_cast<double>(kStreams);
    held.clear();
    client->Close();
    ctx.run();
  }
}
BENCHMARK(BM_IdleStreamFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
