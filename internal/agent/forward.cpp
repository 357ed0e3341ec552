#include "internal/agent/forward.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/agent/local_conn.hpp"
#include "internal/base/log.hpp"

namespace tunnel::agent {
namespace asio = boost::asio;

namespace {
void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}
}  // namespace

asio::awaitable<void> Signal::Wait() {
  while (!raised_) {
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<base::Error> copy(base::ByteStream& dst, base::ByteStream& src) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  for (;;) {
    base::IoResult r = co_await src.Read(std::span(buf.get(), kCopyBufferSize));
    if (r.n > 0) {
      base::IoResult w = co_await dst.Write(std::span<const std::uint8_t>(buf.get(), r.n));
      if (w.err) co_return w.err;
      if (w.n != r.n) co_return base::Error("short write");
    }
    if (r.err) co_return r.err;
  }
}

asio::awaitable<void> handleStream(std::shared_ptr<base::ByteStream> remote,
                                   std::string localAddr) {
  auto ex = co_await asio::this_coro::executor;
  auto [local, err] = co_await DialLocal(localAddr);
  if (err) {
    base::Log("Failed to dial local service: " + err.Message());
    co_await remote->Close();
    co_return;
  }
  auto done = std::make_shared<Signal>(ex);
  // Server to local: when the server ends its side (or the stream dies), the local service
  // reads end-of-file while its reply may still be flowing the other way.
  asio::co_spawn(
      ex,
      [remote, local, done]() -> asio::awaitable<void> {
        co_await copy(*local, *remote);
        local->CloseWrite();
        done->Raise();
      },
      RethrowBug);
  base::Error local_end = co_await copy(*remote, *local);
  // The local service ended its reply: pass its end on now (FIN) rather than after the server's
  // side is done too, or a visitor that reads until the connection closes (an HTTP/1.0 answer,
  // "Connection: close" without a length) would wait for ever. The stream stays readable, so
  // the server's remaining bytes still reach the local service; the final close below then sends
  // nothing more.
  if (base::Is(local_end, base::Errc::kEof)) co_await remote->Close();
  co_await done->Wait();
  co_await local->Close();
  co_await remote->Close();
}

}  // namespace tunnel::agent
