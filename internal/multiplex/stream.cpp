#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "internal/multiplex/session.hpp"

namespace tunnel::multiplex {

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, StreamState state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      recv_buf_(session_->chunks_),
      close_timer_(session_->ex_) {}

Stream::~Stream() = default;

void Stream::Wake() {
  readable_.NotifyAll();
  writable_.NotifyAll();
}

void Stream::OnSessionEnd() {
  state_ = StreamState::kClosed;
  StopCloseTimer();
  Wake();
}

asio::awaitable<base::IoResult> Stream::Read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  Session& s = *session_;
  while (true) {
    if (state_ == StreamState::kReset) co_return base::IoResult{0, MakeError(Errc::kStreamReset)};
    if (!recv_buf_.empty()) {
      if (buf.empty()) co_return base::IoResult{};
      std::size_t n = recv_buf_.Take(buf);
      base::Error err = co_await SendIncrement(0);
      // An increment lost to the session's end does not matter to the reader any more.
      if (err && !base::Is(err, Errc::kSessionShutdown)) co_return base::IoResult{n, err};
      co_return base::IoResult{n, {}};
    }
    if ((state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed) &&
        !receiving_payload_) {
      co_return base::IoResult{0, base::Eof()};
    }
    co_await readable_.Wait(s.ex_);
  }
}

asio::awaitable<base::Error> Stream::SendIncrement(std::uint16_t flags) {
  const std::uint32_t max = session_->opts_.max_stream_window;
  std::uint32_t credit = max - static_cast<std::uint32_t>(recv_buf_.size()) - recv_window_;
  if (credit < max / 2 && flags == 0) co_return base::Error();
  recv_window_ += credit;
  Session::OutFrame f;
  f.header = Encode(FrameType::kWindowUpdate, flags, id_, credit);
  co_return co_await session_->SendWait(f);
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

  std::size_t sent = 0;
  while (sent < buf.size()) {
    if (state_ == StreamState::kLocalClose || state_ == StreamState::kClosed) {
      co_return base::IoResult{sent, MakeError(Errc::kStreamClosed)};
    }
    if (state_ == StreamState::kReset)
      co_return base::IoResult{sent, MakeError(Errc::kStreamReset)};
    if (send_window_ == 0) {
      co_await writable_.Wait(s.ex_);
      continue;
    }
    std::uint32_t k =
        static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, buf.size() - sent));
    Session::OutFrame f;
    f.header = Encode(FrameType::kData, 0, id_, k);
    f.payload = buf.subspan(sent, k);
    if (base::Error err = co_await s.SendWait(f)) co_return base::IoResult{sent, err};
    send_window_ -= k;
    sent += k;
  }
  co_return base::IoResult{sent, {}};
}

asio::awaitable<void> Stream::Close() {
  auto self = shared_from_this();
  Session& s = *session_;
  switch (state_) {
    case StreamState::kInit:
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      state_ = StreamState::kLocalClose;
      StartCloseTimer();
      break;
    case StreamState::kRemoteClose:
      state_ = StreamState::kClosed;
      // Out of the table before the FIN is queued: the peer may reuse the identifier as soon
      // as it sees our FIN, and must not be told its new stream is a duplicate.
      s.RemoveStream(*this);
      break;
    default: co_return;
  }
  Wake();
  Session::OutFrame f;
  f.header = Encode(FrameType::kWindowUpdate, kFlagFin, id_, 0);
  co_await s.SendWait(f);
}

void Stream::StartCloseTimer() {
  if (session_->ended_) return;
  close_timer_running_ = true;
  close_timer_.expires_after(session_->opts_.stream_close_timeout);
  auto self = shared_from_this();
  asio::co_spawn(
      session_->ex_, [self]() { return self->CloseTimer(); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

void Stream::StopCloseTimer() {
  if (!close_timer_running_) return;
  close_timer_running_ = false;
  close_timer_.cancel();
}

asio::awaitable<void> Stream::CloseTimer() {
  auto [ec] = co_await close_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  Session& s = *session_;
  if (ec || !close_timer_running_ || state_ != StreamState::kLocalClose || s.ended_) co_return;
  close_timer_running_ = false;
  state_ = StreamState::kClosed;
  Wake();
  s.RemoveStream(*this);
  co_await s.SendNoWait(Encode(FrameType::kWindowUpdate, kFlagRst, id_, 0));
}

}  // namespace tunnel::multiplex
