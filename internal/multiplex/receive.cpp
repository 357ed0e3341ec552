// The session's receiving task: reads headers and payloads from the transport, hands each
// header to the protocol core and carries out the actions it returns.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "internal/base/log.hpp"
#include "internal/multiplex/session.hpp"

namespace tunnel::multiplex {
namespace {

// Ping answers waiting for a pool frame; beyond this, receiving waits for one to finish.
constexpr std::size_t kMaxPingTasks = 64;

// The transport ended because it was closed (by us or under us) or reset by the peer: the
// session's error says so, and a log line would only repeat it.
bool QuietReadError(const base::Error& err) {
  return base::Is(err, base::Errc::kClosed) ||
         base::Is(err, std::error_code(ECONNRESET, std::system_category()));
}

}  // namespace

asio::awaitable<void> Session::RecvLoop(Self self) {
  // The stream table and the streams point at each other until the session ends. When the
  // io_context is destroyed first, it destroys this task's frame instead of resuming it:
  // drop the table then, so that the session and its streams are freed.
  struct DropTableIfAbandoned {
    Session* s;
    ~DropTableIfAbandoned() {
      if (s->recv_done_.IsSet()) return;
      s->actions_.Clear();
      s->core_.TakeAll();
    }
  } drop{this};
  base::Error err = co_await RecvFrames();
  actions_.Clear();
  if (err) Fail(err);
  recv_done_.Set();
}

asio::awaitable<base::Error> Session::RecvFrames() {
  using Kind = detail::Action::Kind;
  while (!Ended()) {
    Header h;
    if (base::Error err = co_await ReadHeader(h)) co_return err;
    if (Ended()) break;
    actions_.Clear();
    core_.OnHeader(h, actions_);
    Stream* s = actions_.stream ? &Stream::Of(*actions_.stream) : nullptr;
    for (const detail::Action& a : actions_.list) {
      // The frequent actions inline; those that wait go through Carry.
      switch (a.kind) {
        case Kind::kAccept: accept_ready_.NotifyAll(); continue;
        case Kind::kWake: s->Wake(); continue;
        case Kind::kWakeWriters: s->writable_.NotifyAll(); continue;
        case Kind::kStopCloseTimer: s->StopCloseTimer(); continue;
        case Kind::kDeliver:
          if (base::Error err = co_await Deliver(*s, a.n)) co_return err;
          continue;
        default:
          if (base::Error err = co_await Carry(a, s)) co_return err;
          continue;
      }
    }
    actions_.Clear();
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Session::Carry(const detail::Action& a, Stream* s) {
  using Kind = detail::Action::Kind;
  switch (a.kind) {
    case Kind::kLog:
      // Errors end the session and come once; warnings can come once per frame.
      if (a.text.rfind("[WARN]", 0) == 0) {
        warnings_.Log(a.text);
      } else {
        warnings_.Flush();
        base::Log(a.text);
      }
      break;
    case Kind::kStartCloseTimer: s->StartCloseTimer(); break;
    case Kind::kDiscard: {
      base::Error err = co_await Discard(a.n);
      // A read cut short by our own end is no news.
      if (err && !Ended()) base::Log("[ERR] corvel: Failed to discard data: " + err.Message());
      break;
    }
    case Kind::kSendNoWait: co_return co_await SendNoWait(a.frame);
    case Kind::kSend: {
      OutFrame f;
      f.header = a.frame;
      co_return co_await SendWait(f);
    }
    case Kind::kGoAway: co_await SendGoAway(a.frame); break;
    case Kind::kAnswerPing: co_await AnswerPing(a.frame); break;
    case Kind::kPingAnswered:
      core_.SetRoundTrip(Clock::now() - ping_sent_at_);
      ping_outstanding_ = false;
      TrimIdle();  // a quiet session's round trip: a good moment to let go of buffers
      break;
    case Kind::kFail: co_return MakeError(a.err);
    default: break;  // handled by the receive loop
  }
  co_return base::Error();
}

void Session::PickReadBuffer() {
  // Headers are read in pieces of up to this size while frames keep coming; larger payloads go
  // straight to their stream.
  constexpr std::size_t kReadBufSize = 4096;
  const std::size_t left = rend_ - rpos_;
  std::uint8_t* to = rbuf_;
  if (rfilled_ && rbuf_ != rbig_.get()) {
    if (!rbig_) rbig_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufSize);
    to = rbig_.get();
    rcap_ = kReadBufSize;
  } else if (!rfilled_ && rbuf_ == rbig_.get() && left <= kSmallRead) {
    to = rsmall_.data();
    rcap_ = kSmallRead;
  }
  if (left > 0) std::memmove(to, rbuf_ + rpos_, left);
  if (to != rbig_.get()) rbig_.reset();
  rbuf_ = to;
  rpos_ = 0;
  rend_ = left;
}

asio::awaitable<base::Error> Session::Fill(std::size_t want) {
  if (rend_ - rpos_ >= want) co_return base::Error();
  PickReadBuffer();
  while (rend_ < want) {
    if (pending_read_err_) co_return std::exchange(pending_read_err_, {});
    base::IoResult r = co_await transport_->Read(std::span(rbuf_ + rend_, rcap_ - rend_));
    rfilled_ = rend_ + r.n == rcap_;
    rend_ += r.n;
    if (r.err) {
      if (rend_ >= want) {
        pending_read_err_ = std::move(r.err);  // report it when the bytes run out
        break;
      }
      co_return r.err;
    }
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Session::ReadHeader(Header& h) {
  if (rend_ - rpos_ < kHeaderSize) {
    base::Error err = co_await Fill(kHeaderSize);
    if (err) {
      if (Ended()) co_return base::Error();  // our own close cut the read short
      bool partial = rend_ > rpos_;
      if (base::Is(err, base::Errc::kEof)) {
        if (!partial) co_return err;
        err = base::UnexpectedEof();
        base::Log("[ERR] corvel: Failed to read header: " + err.Message());
        co_return err;
      }
      if (!QuietReadError(err)) base::Log("[ERR] corvel: Failed to read header: " + err.Message());
      co_return err;
    }
  }
  h = Decode(rbuf_ + rpos_);
  rpos_ += kHeaderSize;
  co_return base::Error();
}

asio::awaitable<base::Error> Session::Deliver(Stream& s, std::uint32_t length) {
  s.receiving_payload_ = true;
  base::Error err = co_await ReadPayload(s, length);
  s.receiving_payload_ = false;
  s.Wake();
  if (!err || Ended()) co_return base::Error();
  // The transport ended inside the payload: what came stays buffered, and the session ends
  // as at a frame boundary.
  if (base::Is(err, base::Errc::kEof)) co_return err;
  base::Log("[ERR] corvel: Failed to read stream data: " + err.Message());
  co_await SendGoAway(Encode(FrameType::kGoAway, 0, 0, kGoAwayProtoErr));
  co_return err;
}

asio::awaitable<base::Error> Session::ReadPayload(Stream& s, std::uint32_t length) {
  // The reader is woken as bytes come, except when little of the frame is still to come: that
  // rest is almost always already on its way, and waking the reader for each piece would cost
  // it a write (and a wake-up) per piece. Deliver wakes it once the frame is in, in any case.
  constexpr std::size_t kWakeEarly = 16384;
  std::size_t left = length;
  std::size_t n = std::min(left, rend_ - rpos_);
  if (n > 0) {
    s.recv_buf_.Append(std::span(rbuf_ + rpos_, n));
    rpos_ += n;
    left -= n;
    Core::Stored(s.Rec(), n);
    if (left == 0 || left > kWakeEarly) s.readable_.NotifyAll();
  }
  while (left > 0) {
    if (pending_read_err_) co_return std::exchange(pending_read_err_, {});
    std::array<std::span<std::uint8_t>, 2> room;
    const std::size_t pieces = s.recv_buf_.Prepare(left, room);
    base::IoResult r = co_await transport_->ReadScattered(std::span(room.data(), pieces));
    s.recv_buf_.Commit(r.n);
    left -= r.n;
    Core::Stored(s.Rec(), r.n);
    if (r.n > 0 && (left == 0 || left > kWakeEarly)) s.readable_.NotifyAll();
    if (r.err) co_return r.err;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Session::Discard(std::uint32_t length) {
  std::size_t left = length;
  std::size_t n = std::min(left, rend_ - rpos_);
  rpos_ += n;
  left -= n;
  while (left > 0) {
    if (pending_read_err_) co_return std::exchange(pending_read_err_, {});
    rpos_ = rend_ = 0;
    base::IoResult r = co_await transport_->Read(std::span(rbuf_, std::min(left, rcap_)));
    left -= r.n;
    if (r.err) co_return r.err;
  }
  co_return base::Error();
}

asio::awaitable<void> Session::SendGoAway(HeaderBytes go_away) {
  // Waits (bounded by the write time-out) until the Go Away is written, so that it reaches
  // the peer before the session's end closes the transport.
  OutFrame f;
  f.header = go_away;
  base::Error err = co_await SendWait(f);
  if (base::Is(err, Errc::kSessionShutdown)) {
    base::Log("[WARN] corvel: failed to send go away: " + err.Message());
  }
}

asio::awaitable<void> Session::AnswerPing(HeaderBytes answer) {
  if (ping_tasks_ == 0 && TrySendNoWait(answer)) co_return;
  // No room right now: answer from a task of its own so receiving goes on, but bound the
  // number of such tasks so a flood of pings cannot grow memory.
  while (!Ended() && ping_tasks_ >= kMaxPingTasks) co_await ping_task_done_.Wait(ex_);
  if (Ended()) co_return;
  ++ping_tasks_;
  tasks_.Spawn(PingReply(shared_from_this(), answer));
}

asio::awaitable<void> Session::PingReply(Self self, HeaderBytes answer) {
  base::Error err = co_await SendNoWait(answer);
  if (err) base::Log("[WARN] corvel: failed to send ping reply: " + err.Message());
  --ping_tasks_;
  ping_task_done_.NotifyAll();
}

}  // namespace tunnel::multiplex
