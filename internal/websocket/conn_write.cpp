// The connection's writing side: data messages (masked in place, batched into one write where
// they fit), and the close handshake.
#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cstring>

#include "internal/base/async/deadline.hpp"
#include "internal/base/quote.hpp"
#include "internal/websocket/conn.hpp"
#include "internal/websocket/conn_parts.hpp"
#include "internal/websocket/errors.hpp"

namespace tunnel::websocket {

namespace asio = boost::asio;
using base::LockGuard;
using conn_parts::Busy;
using conn_parts::ClosePayload;
using conn_parts::kMaxCloseReason;
using net::error_code;

bool Conn::MasksAtOnce(std::span<const std::span<const std::uint8_t>> msgs) const {
  // With both locks free, ViewWrite takes them without waiting and masks every message into
  // the send buffer before its first flush, as long as they all fit.
  if (write_mu_.Locked() || frame_mu_.Locked()) return false;
  std::size_t need = 0;
  for (auto msg : msgs) need += kMaxHeaderSize + msg.size();
  return need <= sbuf_.size();
}

asio::awaitable<base::IoResult> Conn::ViewWrite(
    std::span<const std::span<const std::uint8_t>> msgs) {
  auto self = shared_from_this();
  auto fail = [](base::Error e) {
    return base::IoResult{0, base::Error::Wrap("failed to write msg", e)};
  };
  if (closed_ || aborted_) co_return fail(base::ErrClosed());
  bool got = co_await write_mu_.Lock();
  LockGuard wguard(write_mu_, got);
  Busy busy(view_writing_);
  bool got_frame = co_await frame_mu_.Lock();
  LockGuard fguard(frame_mu_, got_frame);
  if (close_sent_ || closed_ || aborted_)
    co_return fail(base::Error::Wrap("failed to write frame", base::ErrClosed()));

  std::size_t total = 0;
  error_code ec;
  // Frames are encoded back to back into the send buffer and flushed when it is full and once
  // at the end, so a batch of small messages costs one system call.
  for (auto msg : msgs) {
    std::uint8_t key[4];
    if (!NextMaskKey(key)) {
      sfill_ = 0;
      co_return fail(base::Error::Wrap("failed to write frame", MakeError(Errc::kMaskingKey)));
    }
    if (sbuf_.size() - sfill_ < kMaxHeaderSize) {
      if ((ec = co_await Flush())) break;
    }
    sfill_ += EncodeClientHeader(sbuf_.data() + sfill_, kOpBinary, msg.size(), key);
    std::size_t off = 0, done = 0;
    while (done < msg.size()) {
      if (sfill_ == sbuf_.size()) {
        if ((ec = co_await Flush())) break;
      }
      std::size_t chunk = std::min(msg.size() - done, sbuf_.size() - sfill_);
      MaskCopy(sbuf_.data() + sfill_, msg.data() + done, chunk, key, &off);
      sfill_ += chunk;
      done += chunk;
    }
    if (ec) break;
    total += msg.size();
  }
  if (!ec) ec = co_await Flush();
  sfill_ = 0;
  if (ec) {
    base::Error err = IoError(ec, false);
    // A connection that failed a write carries nothing reliable any more, a close frame least of
    // all: cut it now, or the close handshake that follows would wait out its time limit.
    CloseTransport();
    co_return fail(base::Error::Wrap("failed to write frame", err));
  }
  co_return base::IoResult{total, {}};
}

asio::awaitable<void> Conn::ViewClose() {
  auto self = shared_from_this();
  aborted_ = true;
  // Cut short what is in progress: closing the transport under it is the only way.
  if (view_reading_ || view_writing_) CloseTransport();
  std::string no_reason;
  co_await CloseImpl(1000, std::move(no_reason), false);
}

asio::awaitable<base::Error> Conn::Close(std::uint16_t status, std::string reason) {
  auto self = shared_from_this();
  co_return co_await CloseImpl(status, std::move(reason), false);
}

asio::awaitable<base::Error> Conn::CloseImpl(std::uint16_t status, std::string reason,
                                             bool holding_read) {
  const std::string context = "failed to close WebSocket";
  if (closing_) {
    // The first close request (or the server's close frame) runs the handshake; wait for it.
    co_await closed_event_.Wait(Clock::now() + opts_.close_later);
    co_return base::Error::Wrap(context, MakeError(Errc::kAlreadyClosing));
  }
  closing_ = true;
  if (!close_sent_ && !closed_) {
    base::Error err;
    if (!ValidSentStatus(status)) {
      err = base::Error("status code " + StatusName(status) + " cannot be set");
    } else if (reason.size() > kMaxCloseReason) {
      err = MakeError(Errc::kReasonTooLong);
    } else {
      auto payload = ClosePayload(status, reason);
      err = co_await WriteControl(kOpClose, payload);
    }
    if (err) {
      CloseTransport();
      co_return base::Error::Wrap(context, err);
    }
  }
  base::Error wait_err;
  bool timed_out = false;
  if (!close_received_ && !closed_) {
    // Wait for the server's close frame, reading and dropping whatever comes before it. A
    // reader already in progress keeps reading and sees the frame first; we wait for its lock.
    std::weak_ptr<Conn> weak = weak_from_this();
    base::Deadline deadline(ex_, opts_.close_wait, [weak] {
      if (auto c = weak.lock()) c->CloseTransport();
    });
    if (holding_read) {
      wait_err = co_await DiscardUntilClose();
    } else {
      bool got = co_await read_mu_.Lock(Clock::now() + opts_.close_wait);
      LockGuard guard(read_mu_, got);
      if (got && !close_received_ && !closed_) wait_err = co_await DiscardUntilClose();
    }
    timed_out = deadline.Fired();
  }
  co_await EndTransport();
  if (close_received_) {
    if (recv_status_ == status) co_return base::Error();
    co_return base::Error::Wrap(context, CloseError());
  }
  if (timed_out)
    co_return base::Error::Wrap(
        context, base::Error::Wrap("waiting for the server's close frame", Timeout()));
  co_return base::Error::Wrap(context, wait_err ? wait_err : base::ErrClosed());
}

}  // namespace tunnel::websocket
