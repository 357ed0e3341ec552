// A client session fed arbitrary bytes as the peer's side of the transport, while the agent's
// side accepts streams, reads, writes back and closes them as the forwarding code does. Any
// input must end the session with an error of its own (never a crash, a sanitizer report, a
// hang or memory beyond the windows), and every task must finish once the transport ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/multiplex/session.hpp"
#include "tests/support/pipe.hpp"

namespace {

namespace asio = boost::asio;
using tunnel::multiplex::Session;
using tunnel::multiplex::Stream;

using tunnel::base::RethrowBug;

// Echoes what it reads in small pieces; the first byte read decides whether it closes early,
// so both the local-close and the remote-close paths are reached.
asio::awaitable<void> Serve(std::shared_ptr<Stream> s) {
  std::uint8_t buf[1500];
  bool first = true;
  while (true) {
    auto r = co_await s->Read(buf);
    if (r.n > 0) {
      if (first && (buf[0] & 1)) break;
      first = false;
      auto w = co_await s->Write(std::span(buf, r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  co_await s->Close();
}

asio::awaitable<void> AcceptAll(std::shared_ptr<Session> session) {
  while (true) {
    auto [s, err] = co_await session->Accept();
    if (err) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Serve(std::move(s)), RethrowBug);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    tunnel::base::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  // The first byte picks how the peer's bytes are cut into reads, so that frames split across
  // and packed into reads are both exercised.
  std::size_t max_read = 1 + data[0] * 37;
  std::span<const std::uint8_t> input(data + 1, size - 1);

  asio::io_context ctx;
  auto [agent, peer] = tunnel::testsupport::MakePipe(ctx.get_executor(), {.max_read = max_read});
  tunnel::multiplex::Options opts;
  opts.enable_keepalive = false;
  opts.connection_write_timeout = std::chrono::milliseconds(20);
  opts.stream_close_timeout = std::chrono::milliseconds(5);
  opts.accept_backlog = 8;
  auto [session, err] = Session::Client(ctx.get_executor(), agent, opts);
  if (err) std::abort();
  asio::co_spawn(ctx, AcceptAll(session), RethrowBug);
  asio::co_spawn(
      ctx,
      [peer = peer, input]() -> asio::awaitable<void> {
        // Delivered in a few writes so that receiving interleaves with the agent's tasks.
        std::size_t step = input.size() / 3 + 1;
        for (std::size_t off = 0; off < input.size(); off += step) {
          co_await peer->Write(input.subspan(off, std::min(step, input.size() - off)));
        }
        peer->CloseWrite();
      },
      RethrowBug);
  ctx.run();
  // The transport ended, so the session must have ended and every task with it.
  if (!session->IsClosed() || !session->Err()) std::abort();
  return 0;
}
