// A client session and a server session talking to each other over the in-memory pipe, with
// short reads and back-pressure, moving data both ways on many streams at once.
#include <gtest/gtest.h>

#include "internal/multiplex/session.hpp"
#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using asio::awaitable;

// What the agent does with a stream: echo everything back in reads of up to 32 KiB, then close.
// Counts the bytes it echoed.
awaitable<void> Echo(std::shared_ptr<Stream> s, std::size_t* echoed) {
  Bytes buf(32768);
  while (true) {
    auto r = co_await s->Read(buf);
    if (r.n > 0) {
      auto w = co_await s->Write(std::span(buf).first(r.n));
      EXPECT_FALSE(w.err) << w.err.Message();
      *echoed += w.n;
    }
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::Errc::kEof)) << r.err.Message();
      break;
    }
  }
  co_await s->Close();
}

awaitable<void> AcceptLoop(std::shared_ptr<Session> client, int* accepted, std::size_t* echoed) {
  while (true) {
    auto [s, err] = co_await client->Accept();
    if (err) break;
    ++*accepted;
    asio::co_spawn(co_await asio::this_coro::executor, Echo(std::move(s), echoed), Rethrow);
  }
}

awaitable<void> WriteAllThenClose(std::shared_ptr<Stream> s, Bytes data, std::size_t piece) {
  for (std::size_t off = 0; off < data.size(); off += piece) {
    std::size_t n = std::min(piece, data.size() - off);
    auto w = co_await s->Write(std::span(data).subspan(off, n));
    EXPECT_EQ(w.n, n);
    EXPECT_FALSE(w.err) << w.err.Message();
  }
  co_await s->Close();
}

// Reads to the end, holding the stream for as long as it reads.
awaitable<std::pair<Bytes, base::Error>> ReadToEnd(std::shared_ptr<Stream> s, std::size_t chunk) {
  Bytes all;
  Bytes buf(chunk);
  while (true) {
    auto r = co_await s->Read(buf);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) co_return std::pair{all, r.err};
  }
}

TEST_F(SessionTest, ClientAndServerMoveDataByteExactOnManyStreams) {
  Options o = FastOptions();
  o.enable_keepalive = true;
  o.keepalive_interval = 20ms;
  o.connection_write_timeout = 5s;
  o.stream_close_timeout = 10s;
  asio::io_context& ctx = ctx_;
  auto [a, b] = testsupport::MakePipe(ctx.get_executor(), {.max_read = 3001, .capacity = 65536});
  auto [client, cerr] = Session::Client(ctx.get_executor(), a, o);
  auto [server, serr] = Session::Server(ctx.get_executor(), b, o);
  ASSERT_FALSE(cerr);
  ASSERT_FALSE(serr);
  constexpr int kStreams = 24;
  int accepted = 0;
  int verified = 0;
  std::size_t moved = 0;
  std::size_t echoed = 0;
  std::size_t received = 0;

  // The sessions are captured by copy: clang 14 cannot capture structured bindings by reference.
  auto body = [&, client = client, server = server]() -> awaitable<void> {
    asio::co_spawn(ctx, AcceptLoop(client, &accepted, &echoed), Rethrow);
    std::vector<Started<std::pair<Bytes, base::Error>>> readers;
    std::vector<Bytes> sent;
    for (int i = 0; i < kStreams; ++i) {
      auto [s, err] = co_await server->Open();
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      EXPECT_EQ(s->ID(), static_cast<std::uint32_t>(2 + 2 * i));
      // Sizes from a few bytes to well past one window, written in uneven pieces.
      std::size_t size = (i % 3 == 0) ? 1 + i : 70001 * static_cast<std::size_t>(i % 7 + 1);
      sent.push_back(Pattern(size, static_cast<std::uint8_t>(i)));
      moved += size;
      asio::co_spawn(ctx, WriteAllThenClose(s, sent.back(), 1000 + 7919 * (i % 5)), Rethrow);
      readers.emplace_back(ctx.get_executor(), ReadToEnd(s, 16384 + i));
    }
    for (int i = 0; i < kStreams; ++i) {
      auto [data, err] = co_await readers[i].Result();
      EXPECT_TRUE(base::Is(err, base::Errc::kEof)) << err.Message();
      EXPECT_TRUE(data == sent[i])
          << "stream " << i << ": " << data.size() << " of " << sent[i].size();
      if (data == sent[i]) ++verified;
      received += data.size();
    }
    co_await Settle();
    // Both ends closed every stream, so no identifier is left in either table.
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_EQ(server->NumStreams(), 0u);
    server->Close();
    co_await server->Wait();
    co_await client->Wait();
  };
  auto fut = asio::co_spawn(ctx, body, asio::use_future);
  ctx.run_for(90s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  fut.get();
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(accepted, kStreams);
  EXPECT_EQ(verified, kStreams);
  // Every byte went through the client side and back: the agent's echo wrote as many bytes as
  // the server sent and read back (several windows' worth per stream).
  EXPECT_GT(moved, 4000000u);
  EXPECT_EQ(echoed, moved);
  EXPECT_EQ(received, moved);
  EXPECT_EQ(client->Err().Message(), "EOF");
  // A window increment can cross the other side's close on the wire; that warning is the only
  // one allowed.
  for (const auto& line : logs_) {
    EXPECT_TRUE(line.starts_with("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:0 "))
        << line;
  }
}

}  // namespace
}  // namespace tunnel::multiplex
