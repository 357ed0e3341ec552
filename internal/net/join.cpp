/*
 * Copies bytes both ways between two streams and turns the end of each copy into a half-close, an
 * abort or nothing yet for the stream it wrote to. Join spawns a→b as a coroutine of its own and
 * runs b→a itself; the two share a State that carries the result, the stop flag and the event that
 * says a→b is done. The final closes come after both copies have ended.
 */
#include "internal/net/join.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/base/async/event.hpp"
#include "internal/base/async/rethrow.hpp"

namespace tunnel::net {

namespace {

asio::awaitable<void> Apply(EndAction action, DuplexStream& to) {
  switch (action) {
    case EndAction::kCloseWrite: co_await to.CloseWrite(); break;
    case EndAction::kAbort: co_await to.Abort(); break;
    case EndAction::kLater: break;
  }
}

// The runs point into src's own buffer, so Consume comes only after the write has finished;
// releasing them earlier could let src overwrite bytes still being sent. Runs of 1000 and 500
// bytes must give a write of 1500 and are then consumed as 1500.
asio::awaitable<base::Error> CopyInPlace(base::ByteStream& dst, base::ByteStream& src) {
  std::array<std::span<const std::uint8_t>, kInPlaceRuns> runs;
  for (;;) {
    base::IoResult r = co_await src.Peek(runs);
    if (r.err) co_return r.err;
    // Nothing shown without an error would spin here for ever: a broken source, not an end.
    if (r.n == 0) co_return base::Error("nothing to read in place");
    std::span<const std::span<const std::uint8_t>> got(runs.data(), r.n);
    std::size_t total = 0;
    for (auto run : got) total += run.size();
    base::IoResult w;
    if (got.size() == 1) {
      w = co_await dst.Write(got[0]);
    } else {
      w = co_await dst.WriteBatch(got);
    }
    if (w.err) co_return w.err;
    if (w.n != total) co_return base::Error("short write");
    if (base::Error err = co_await src.Consume(total)) co_return err;
  }
}
}  // namespace

asio::awaitable<base::Error> Copy(base::ByteStream& dst, base::ByteStream& src) {
  // A source with a buffer of its own is written out from it: no copy, and no buffer here.
  if (src.ReadsInPlace()) co_return co_await CopyInPlace(dst, src);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  for (;;) {
    base::IoResult r = co_await src.Read(std::span(buf.get(), kCopyBufferSize));
    if (r.n > 0) {
      base::IoResult w = co_await dst.Write(std::span<const std::uint8_t>(buf.get(), r.n));
      if (w.err) co_return w.err;
      if (w.n != r.n) co_return base::Error("short write");
    }
    // Checked after the write, so bytes that arrive together with an error or the end are still
    // delivered.
    if (r.err) co_return r.err;
  }
}

EndAction OnDirectionEnd(const base::Error& how, bool at_once_on_error, bool stopped) {
  // Comes first because after a stop even a clean-looking EOF may be the result of our own abort.
  if (stopped) return EndAction::kAbort;
  if (CleanEnd(how)) return EndAction::kCloseWrite;
  return at_once_on_error ? EndAction::kAbort : EndAction::kLater;
}

asio::awaitable<JoinResult> Join(std::shared_ptr<DuplexStream> a, std::shared_ptr<DuplexStream> b,
                                 JoinOptions options) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor ex) : a_done(std::move(ex)) {}
    base::Event a_done;
    base::Error a_to_b;
    bool stopped = false;
    bool a_aborted = false;  // by the a→b direction's end, so not again
  };
  auto state = std::make_shared<State>(ex);

  // Stopping aborts both sides from a task of its own: the callback runs wherever Stop() is
  // called, and aborting may have to wait.
  auto on_stop = options.stop.OnStop([ex, a, b, state] {
    state->stopped = true;
    asio::co_spawn(
        ex,
        [a, b]() -> asio::awaitable<void> {
          co_await a->Abort();
          co_await b->Abort();
        },
        base::RethrowBug);
  });

  asio::co_spawn(
      ex,
      [a, b, state, abort_a = options.a_error_aborts_a]() -> asio::awaitable<void> {
        state->a_to_b = co_await Copy(*b, *a);
        const EndAction action = OnDirectionEnd(state->a_to_b, true, state->stopped);
        co_await Apply(action, *b);
        if (abort_a && action == EndAction::kAbort) {
          // Set before the wait: aborting a can end the b→a copy, which may look at this flag
          // while Abort() is still running.
          state->a_aborted = true;
          co_await a->Abort();
        }
        state->a_done.Set();
      },
      base::RethrowBug);

  JoinResult result;
  result.b_to_a = co_await Copy(*a, *b);
  const EndAction action =
      OnDirectionEnd(result.b_to_a, options.b_error_closes_a_at_once, state->stopped);
  if (action != EndAction::kAbort || !state->a_aborted) co_await Apply(action, *a);
  // a_to_b is filled in by the other coroutine and must not be read, nor the streams closed,
  // before this.
  co_await state->a_done.Wait();
  result.a_to_b = state->a_to_b;
  co_await b->Close();
  co_await a->Close();
  co_return result;
}

}  // namespace tunnel::net
