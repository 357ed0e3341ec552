// Forwarding between two byte streams: the one join both ends of the tunnel use (the agent
// between a multiplexed stream and its local connection, the server between a visitor and a
// multiplexed stream). It owns the order in which each side learns that the other has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "internal/base/async/task_group.hpp"
#include "internal/base/error.hpp"
#include "internal/net/duplex.hpp"

namespace tunnel::net {

// Each direction has one buffer of this size; each read becomes exactly one write.
inline constexpr std::size_t kCopyBufferSize = 32768;

// A source that reads in place hands over at most this many runs of its buffer per write, so
// that what it has written is released (and window returned) in steps, not all at once.
inline constexpr std::size_t kInPlaceRuns = 2;

// Copies src to dst until src ends or fails, or a write fails. Returns what ended it:
// base::Eof() when src ended cleanly, otherwise the read's or the write's error. A source that
// reads in place (ReadsInPlace) is written out straight from its own buffer, several runs at
// once through dst's WriteBatch; any other is read through one buffer of kCopyBufferSize.
asio::awaitable<base::Error> Copy(base::ByteStream& dst, base::ByteStream& src);

// How each direction of a join ended, as Copy returned it.
struct JoinResult {
  base::Error a_to_b;
  base::Error b_to_a;
};

// True for the clean end of a direction (the source's EOF), false for a failure of either side.
inline bool CleanEnd(const base::Error& how) {
  return base::Is(how, base::Errc::kEof);
}

// What the side a direction writes to is told when that direction ends.
enum class EndAction {
  kCloseWrite,  // our sending side ends cleanly (FIN); it reads the rest and its end
  kAbort,       // the connection is cut short (a reset where the transport has one)
  kLater,       // nothing until both directions are done
};

struct JoinOptions {
  // When b→a ends with an error: abort a at once (the server: a visitor that fails is as done
  // as one that finished), or leave a's sending side open until a→b is done too (the agent:
  // the stream may still carry the server's side after the local connection failed).
  bool b_error_closes_a_at_once = true;
  // When a→b ends with an error: abort a as well, at once (the server: a visitor whose
  // connection fails under the answer resets the stream, so the agent stops sending into it
  // and its service learns of the failure), or leave a to be closed once both directions are
  // done (the agent).
  bool a_error_aborts_a = false;
  // Stops the join from outside: both sides are aborted, so both directions end promptly, and
  // a direction that ends meanwhile is passed on as an abort too.
  base::TaskGroup::StopToken stop;
};

// The one place that decides what the end of a direction becomes for the side it was writing
// to. Only a clean end is passed on as a clean end (a half-close): a reader on the other side
// must never take a failure for a complete answer. An error end, or any end once the join is
// stopped, aborts that side, at once or (when at_once_on_error is false) not before both
// directions are done.
EndAction OnDirectionEnd(const base::Error& how, bool at_once_on_error, bool stopped);

// Forwards a→b and b→a until both directions are done:
//   a→b ends → OnDirectionEnd(how, true, ...) on b: b.CloseWrite() after a clean end, else
//              b.Abort() (and then a.Abort() when options say so);
//   b→a ends → OnDirectionEnd(how, options, ...) on a: a.CloseWrite() after a clean end, else
//              a.Abort() or nothing yet;
//   both done → b.Close(), then a.Close().
// Takes both streams over; returns how each direction ended.
asio::awaitable<JoinResult> Join(std::shared_ptr<DuplexStream> a, std::shared_ptr<DuplexStream> b,
                                 JoinOptions options = {});

}  // namespace tunnel::net
