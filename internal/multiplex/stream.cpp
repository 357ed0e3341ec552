// One multiplexed stream: its buffer, its wake-ups and its close timer. The rules (state
// changes, windows, the increment rule) are the protocol core's; a stream asks it and sends
// what it is told.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "internal/base/async/rethrow.hpp"
#include "internal/multiplex/session.hpp"

namespace tunnel::multiplex {

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)), recv_buf_(session_->chunks_), close_timer_(session_->ex_) {
  this->id = id;
}

Stream::~Stream() {
  // The last stream to go keeps a couple of spare chunks for the next, not what a burst of
  // streams left behind (the keepalive frees those two once the session stays quiet).
  recv_buf_.Clear();
  if (session_->core_.NumStreams() == 0) session_->chunks_.Trim(2);
}

void Stream::Wake() {
  readable_.NotifyAll();
  writable_.NotifyAll();
}

void Stream::OnSessionEnd() {
  StopCloseTimer();
  Wake();
}

asio::awaitable<std::optional<base::IoResult>> Stream::WaitReadable() {
  Session& s = *session_;
  while (true) {
    if (state == StreamState::kReset) {
      co_return base::IoResult{0, MakeError(Errc::kStreamReset)};
    }
    if (!recv_buf_.empty()) co_return std::nullopt;
    if ((state == StreamState::kRemoteClose || state == StreamState::kClosed) &&
        !receiving_payload_) {
      co_return base::IoResult{0, base::Eof()};
    }
    co_await readable_.Wait(s.ex_);
  }
}

asio::awaitable<base::Error> Stream::CreditAfterRead() {
  Session& s = *session_;
  if (auto credit = s.core_.Credit(Rec(), recv_buf_.size(), 0, Clock::now())) {
    Session::OutFrame f;
    f.header = *credit;
    base::Error err = co_await s.SendWait(f);
    // An increment lost to the session's end does not matter to the reader any more.
    if (err && !base::Is(err, Errc::kSessionShutdown)) co_return err;
  }
  co_return base::Error();
}

asio::awaitable<base::IoResult> Stream::Read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (auto end = co_await WaitReadable()) co_return std::move(*end);
  if (buf.empty()) co_return base::IoResult{};
  std::size_t n = recv_buf_.Take(buf);
  co_return base::IoResult{n, co_await CreditAfterRead()};
}

asio::awaitable<base::IoResult> Stream::Peek(std::span<std::span<const std::uint8_t>> views) {
  auto self = shared_from_this();
  if (auto end = co_await WaitReadable()) co_return std::move(*end);
  co_return base::IoResult{recv_buf_.Peek(views), {}};
}

asio::awaitable<base::Error> Stream::Consume(std::size_t n) {
  auto self = shared_from_this();
  n = std::min(n, recv_buf_.size());
  if (n == 0) co_return base::Error();
  recv_buf_.Consume(n);
  co_return co_await CreditAfterRead();
}

asio::awaitable<base::IoResult> Stream::Write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return base::IoResult{};
  auto self = shared_from_this();
  Session& s = *session_;
  // All frames of one write go out before the next write on this stream starts.
  while (write_busy_) co_await write_turn_.Wait(s.ex_);
  write_busy_ = true;
  struct Turn {
    Stream* st;
    ~Turn() {
      st->write_busy_ = false;
      st->write_turn_.NotifyAll();
    }
  } turn{this};

  using Step = detail::WriteStep::Kind;
  std::size_t sent = 0;
  while (sent < buf.size()) {
    detail::WriteStep step = Core::NextWrite(Rec(), buf.size() - sent);
    switch (step.kind) {
      case Step::kClosed: co_return base::IoResult{sent, MakeError(Errc::kStreamClosed)};
      case Step::kReset: co_return base::IoResult{sent, MakeError(Errc::kStreamReset)};
      case Step::kWaitWindow: co_await writable_.Wait(s.ex_); continue;
      case Step::kSend: break;
    }
    Session::OutFrame f;
    f.header = step.header;
    f.payload = buf.subspan(sent, step.n);
    if (base::Error err = co_await s.SendWait(f)) co_return base::IoResult{sent, err};
    Core::Sent(Rec(), step.n);
    sent += step.n;
  }
  co_return base::IoResult{sent, {}};
}

asio::awaitable<void> Stream::Close() {
  auto self = shared_from_this();
  Session& s = *session_;
  Core::Actions acts;
  acts.list.reserve(3);
  s.core_.Close(Rec(), acts);
  for (const detail::Action& a : acts.list) {
    switch (a.kind) {
      case detail::Action::Kind::kStartCloseTimer: StartCloseTimer(); break;
      case detail::Action::Kind::kWake: Wake(); break;
      case detail::Action::Kind::kSend: {
        Session::OutFrame f;
        f.header = a.frame;
        co_await s.SendWait(f);
        break;
      }
      default: break;
    }
  }
}

asio::awaitable<void> Stream::Reset() {
  auto self = shared_from_this();
  Session& s = *session_;
  Core::Actions acts;
  acts.list.reserve(3);
  s.core_.Reset(Rec(), acts);
  for (const detail::Action& a : acts.list) {
    switch (a.kind) {
      case detail::Action::Kind::kStopCloseTimer: StopCloseTimer(); break;
      case detail::Action::Kind::kWake: Wake(); break;
      // A reset that cannot be queued (the session ended, or its frames stayed stuck past the
      // write time limit) needs no other way out: the session's end takes the stream with it.
      case detail::Action::Kind::kSendNoWait: co_await s.SendNoWait(a.frame); break;
      default: break;
    }
  }
}

void Stream::StartCloseTimer() {
  if (session_->Ended()) return;
  close_timer_running_ = true;
  close_timer_.expires_after(session_->opts_.stream_close_timeout);
  auto self = shared_from_this();
  asio::co_spawn(
      session_->ex_, [self]() { return self->CloseTimer(); }, base::RethrowBug);
}

void Stream::StopCloseTimer() {
  if (!close_timer_running_) return;
  close_timer_running_ = false;
  close_timer_.cancel();
}

asio::awaitable<void> Stream::CloseTimer() {
  auto [ec] = co_await close_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  Session& s = *session_;
  if (ec || !close_timer_running_ || s.Ended()) co_return;
  close_timer_running_ = false;
  Core::Actions acts;
  s.core_.CloseTimeout(Rec(), acts);
  for (const detail::Action& a : acts.list) {
    switch (a.kind) {
      case detail::Action::Kind::kWake: Wake(); break;
      case detail::Action::Kind::kSendNoWait: co_await s.SendNoWait(a.frame); break;
      default: break;
    }
  }
}

}  // namespace tunnel::multiplex
