#include "internal/server/visitor/session_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/net/join.hpp"

namespace tunnel::server {
namespace asio = boost::asio;

namespace {
using StreamPtr = std::shared_ptr<multiplex::Stream>;

// Only the agent's FIN is a complete answer: a read that ends without it (the session died,
// the close timer gave up on the agent) counts as a failure, so the visitor is reset rather
// than handed what looks like the whole answer.
base::IoResult CutShortUnlessFinished(const multiplex::Stream& s, base::IoResult r) {
  if (r.n == 0 && base::Is(r.err, base::Errc::kEof) && !s.PeerFinished()) r.err = base::ErrClosed();
  return r;
}

asio::awaitable<void> ResetIfAlive(std::weak_ptr<multiplex::Stream> s) {
  if (auto locked = s.lock()) co_await locked->Reset();
}

// The steps of SessionSide, each run on the session's loop. A null stream: the side was
// released, and a late call fails as on a closed stream.
asio::awaitable<base::Error> ConsumeThere(const StreamPtr& s, std::size_t n) {
  if (n == 0) co_return base::Error();
  co_return co_await s->Consume(n);
}
asio::awaitable<base::IoResult> ReadThere(StreamPtr s, std::span<std::uint8_t> buf,
                                          std::size_t consumed) {
  if (!s) co_return base::IoResult{0, base::ErrClosed()};
  if (auto err = co_await ConsumeThere(s, consumed)) co_return base::IoResult{0, err};
  co_return CutShortUnlessFinished(*s, co_await s->Read(buf));
}
asio::awaitable<base::IoResult> PeekThere(StreamPtr s,
                                          std::span<std::span<const std::uint8_t>> views,
                                          std::size_t consumed) {
  if (!s) co_return base::IoResult{0, base::ErrClosed()};
  if (auto err = co_await ConsumeThere(s, consumed)) co_return base::IoResult{0, err};
  co_return CutShortUnlessFinished(*s, co_await s->Peek(views));
}
asio::awaitable<base::IoResult> WriteThere(StreamPtr s, std::span<const std::uint8_t> buf) {
  if (!s) co_return base::IoResult{0, base::ErrClosed()};
  co_return co_await s->Write(buf);
}
asio::awaitable<void> CloseThere(StreamPtr s) {
  if (s) co_await s->Close();
}
asio::awaitable<void> ResetThere(StreamPtr s) {
  if (s) co_await s->Reset();
}
asio::awaitable<void> ReleaseThere(StreamPtr s) {
  s.reset();
  co_return;
}
}  // namespace

std::shared_ptr<net::DuplexStream> LocalSide(std::shared_ptr<multiplex::Stream> s) {
  std::weak_ptr weak(s);
  auto cut = [weak] {
    auto locked = weak.lock();
    return locked && !locked->PeerFinished();
  };
  auto reset = [weak] { return ResetIfAlive(weak); };
  return std::make_shared<net::HalfCloseView>(std::move(s), cut, reset);
}

asio::awaitable<void> SessionSide::Release() {
  return asio::co_spawn(session_, ReleaseThere(std::move(s_)), asio::use_awaitable);
}

asio::awaitable<base::IoResult> SessionSide::Read(std::span<std::uint8_t> buf) {
  return asio::co_spawn(session_, ReadThere(s_, buf, std::exchange(unconsumed_, 0)),
                        asio::use_awaitable);
}

asio::awaitable<base::IoResult> SessionSide::Peek(std::span<std::span<const std::uint8_t>> views) {
  return asio::co_spawn(session_, PeekThere(s_, views, std::exchange(unconsumed_, 0)),
                        asio::use_awaitable);
}

asio::awaitable<base::IoResult> SessionSide::Write(std::span<const std::uint8_t> buf) {
  return asio::co_spawn(session_, WriteThere(s_, buf), asio::use_awaitable);
}

asio::awaitable<void> SessionSide::Close() {
  return asio::co_spawn(session_, CloseThere(s_), asio::use_awaitable);
}

asio::awaitable<void> SessionSide::Abort() {
  return asio::co_spawn(session_, ResetThere(s_), asio::use_awaitable);
}

}  // namespace tunnel::server
