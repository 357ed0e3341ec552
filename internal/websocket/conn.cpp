#include "internal/websocket/conn.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cstring>

#include "internal/base/async/deadline.hpp"
#include "internal/base/quote.hpp"
#include "internal/websocket/conn_parts.hpp"
#include "internal/websocket/errors.hpp"

namespace tunnel::websocket {

namespace asio = boost::asio;
using base::LockGuard;
using conn_parts::Busy;
using conn_parts::ClosePayload;
using conn_parts::kMaxCloseReason;
using net::error_code;

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kSendBuffer = 128 * 1024;
// Payload reads at least this large go straight into the caller's buffer.
constexpr std::size_t kDirectRead = 16 * 1024;
// How long a TLS peer may take to answer our close_notify once the WebSocket has closed.
constexpr auto kGoodbyeWait = std::chrono::milliseconds(250);

// The violations a frame header can show before its payload is read; "" when it has none.
// *in_control tells whether the text goes behind the control frame's context.
std::string HeaderViolation(const FrameHeader& h, bool in_message, bool* in_control) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  if (h.rsv1 || h.rsv2 || h.rsv3) {
    return "received header with unexpected rsv bits set: " + b(h.rsv1) + ":" + b(h.rsv2) + ":" +
           b(h.rsv3);
  }
  switch (h.opcode) {
    case kOpClose:
    case kOpPing:
    case kOpPong:
      *in_control = true;
      if (h.length > kMaxControlPayload) {
        return "received control frame payload with invalid length: " + std::to_string(h.length);
      }
      if (!h.fin) return MakeError(Errc::kFragmentedControl).Message();
      return "";
    case kOpContinuation: return in_message ? "" : MakeError(Errc::kContinuationFirst).Message();
    case kOpText:
    case kOpBinary: return in_message ? MakeError(Errc::kUnfinishedMessage).Message() : "";
    default: return "received unknown opcode " + OpcodeName(h.opcode);
  }
}

}  // namespace

// What waiting for the next data frame ended with.
struct Conn::Next {
  enum Kind { kData, kClosed, kError } kind = kError;
  base::Error err;
  bool text = false;
};

class ConnView final : public base::ByteStream {
 public:
  explicit ConnView(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override {
    return c_->ViewRead(buf);
  }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override {
    std::array<std::span<const std::uint8_t>, 1> one{buf};
    co_return co_await c_->ViewWrite(one);
  }
  asio::awaitable<base::IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) override {
    return c_->ViewWrite(bufs);
  }
  asio::awaitable<void> Close() override { return c_->ViewClose(); }
  bool CopiesBatchAtOnce(std::span<const std::span<const std::uint8_t>> bufs) const override {
    return c_->MasksAtOnce(bufs);
  }

 private:
  std::shared_ptr<Conn> c_;
};

std::shared_ptr<Conn> Conn::Make(asio::any_io_executor ex,
                                 std::shared_ptr<net::Transport> transport,
                                 std::vector<std::uint8_t> first_bytes, ConnOptions opts) {
  return std::shared_ptr<Conn>(
      new Conn(std::move(ex), std::move(transport), std::move(first_bytes), opts));
}

Conn::Conn(asio::any_io_executor ex, std::shared_ptr<net::Transport> transport,
           std::vector<std::uint8_t> first_bytes, ConnOptions opts)
    : ex_(std::move(ex)),
      t_(std::move(transport)),
      opts_(opts),
      rbuf_(std::max(kReadBuffer, first_bytes.size())),
      sbuf_(kSendBuffer),
      closed_event_(ex_) {
  if (!first_bytes.empty()) std::memcpy(rbuf_.data(), first_bytes.data(), first_bytes.size());
  rend_ = first_bytes.size();
}

Conn::~Conn() {
  if (!closed_) t_->Close();
}

std::shared_ptr<base::ByteStream> Conn::ByteStreamView() {
  return std::make_shared<ConnView>(shared_from_this());
}

void Conn::CloseTransport() {
  if (closed_) return;
  closed_ = true;
  t_->Close();
  closed_event_.Set();
}

bool Conn::NextMaskKey(std::uint8_t key[4]) {
  // One call to the random source per 256 frames instead of one per frame: for small
  // messages the source's locking costs more than everything else a write does.
  if (key_pos_ + 4 > key_pool_.size()) {
    if (!RandomBytes(key_pool_.data(), key_pool_.size())) return false;
    key_pos_ = 0;
  }
  std::memcpy(key, key_pool_.data() + key_pos_, 4);
  key_pos_ += 4;
  return true;
}

asio::awaitable<void> Conn::EndTransport() {
  if (closed_) co_return;
  // After both close frames nothing more is read or written, so TLS can say goodbye properly;
  // otherwise something may still be running on the transport and it is cut at once.
  if (!close_received_ || frame_mu_.Locked()) {
    CloseTransport();
    co_return;
  }
  auto self = shared_from_this();
  closed_ = true;
  co_await t_->Shutdown(kGoodbyeWait);
  closed_event_.Set();
}

base::Error Conn::IoError(error_code ec, bool clean_boundary) const {
  if (closed_ || ec == asio::error::operation_aborted) return base::ErrClosed();
  if (ec == asio::error::eof) {
    // Not of kind EOF: an ended TCP connection without a close frame is a failure, not the end
    // of the byte stream.
    return clean_boundary ? MakeError(Errc::kConnectionEnded) : base::UnexpectedEof();
  }
  return base::Error::FromCode(ec);
}

base::Error Conn::CloseError() const {
  return base::Error::Wrap("received close frame",
                           base::Error("status = " + StatusName(recv_status_) +
                                       " and reason = " + base::Quote(recv_reason_)));
}

asio::awaitable<error_code> Conn::Fill(std::size_t need) {
  while (rend_ - rpos_ < need) {
    if (rbuf_.size() - rpos_ < need || rend_ == rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    auto [ec, n] = co_await t_->ReadSome({rbuf_.data() + rend_, rbuf_.size() - rend_});
    if (ec) co_return ec;
    rend_ += n;
  }
  co_return error_code();
}

asio::awaitable<base::Error> Conn::ReadFrameHeader(FrameHeader* h) {
  for (;;) {
    std::size_t avail = rend_ - rpos_;
    std::size_t used = ParseHeader({rbuf_.data() + rpos_, avail}, h);
    if (used > 0) {
      rpos_ += used;
      co_return base::Error();
    }
    if (closed_) co_return base::ErrClosed();
    error_code ec = co_await Fill(avail + 1);
    if (ec) co_return base::Error::Wrap("failed to read frame header", IoError(ec, avail == 0));
  }
}

asio::awaitable<error_code> Conn::Flush() {
  if (sfill_ == 0) co_return error_code();
  std::array<asio::const_buffer, 1> b{asio::buffer(sbuf_.data(), sfill_)};
  sfill_ = 0;
  co_return co_await t_->WriteAll(b);
}

asio::awaitable<base::Error> Conn::WriteControl(std::uint8_t opcode,
                                                std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  std::string context = "failed to write control frame " + OpcodeName(opcode);
  auto deadline_at = Clock::now() + opts_.control_write;
  std::weak_ptr<Conn> weak = self;
  // A control frame that cannot leave in time ends the connection.
  base::Deadline deadline(ex_, opts_.control_write, [weak] {
    if (auto c = weak.lock()) c->CloseTransport();
  });
  bool got = co_await frame_mu_.Lock(deadline_at);
  LockGuard guard(frame_mu_, got);
  if (!got) {
    CloseTransport();
    co_return base::Error::Wrap(context, Timeout());
  }
  if (close_sent_ || closed_) co_return base::Error::Wrap(context, base::ErrClosed());
  if (opcode == kOpClose) close_sent_ = true;  // nothing may follow it

  std::array<std::uint8_t, kMaxHeaderSize + kMaxControlPayload> frame;
  std::uint8_t key[4];
  if (!NextMaskKey(key)) co_return base::Error::Wrap(context, MakeError(Errc::kMaskingKey));
  std::size_t n = EncodeClientHeader(frame.data(), opcode, payload.size(), key);
  std::size_t off = 0;
  MaskCopy(frame.data() + n, payload.data(), payload.size(), key, &off);
  n += payload.size();
  std::array<asio::const_buffer, 1> b{asio::buffer(frame.data(), n)};
  error_code ec = co_await t_->WriteAll(b);
  if (ec) {
    base::Error err = deadline.Fired() ? Timeout() : IoError(ec, false);
    CloseTransport();
    co_return base::Error::Wrap(context, err);
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Conn::Violation(std::string text) {
  if (!close_sent_ && !closed_) {
    std::string reason = text.substr(0, kMaxCloseReason);
    auto p = ClosePayload(1002, reason);
    co_await WriteControl(kOpClose, p);  // no wait for an answer; the user closes later
  }
  co_return base::Error(std::move(text));
}

asio::awaitable<Conn::Next> Conn::HandleControl(const FrameHeader& h) {
  std::string context = "failed to handle control frame " + OpcodeName(h.opcode);
  auto fail = [&](base::Error e) { return Next{Next::kError, base::Error::Wrap(context, e)}; };
  std::size_t len = static_cast<std::size_t>(h.length);
  if (rend_ - rpos_ < len) {
    std::weak_ptr<Conn> weak = weak_from_this();
    base::Deadline deadline(ex_, opts_.control_payload, [weak] {
      if (auto c = weak.lock()) c->CloseTransport();
    });
    error_code ec = co_await Fill(len);
    if (ec) {
      co_return fail(base::Error::Wrap("failed to read control frame payload",
                                       deadline.Fired() ? Timeout() : IoError(ec, false)));
    }
  }
  std::array<std::uint8_t, kMaxControlPayload> payload;
  std::memcpy(payload.data(), rbuf_.data() + rpos_, len);
  rpos_ += len;
  if (h.masked) {
    std::size_t off = 0;
    MaskCopy(payload.data(), payload.data(), len, h.key, &off);
  }
  std::span<const std::uint8_t> p(payload.data(), len);

  switch (h.opcode) {
    case kOpPing:
      if (!close_sent_ && !closed_) {
        if (auto err = co_await WriteControl(kOpPong, p)) co_return fail(err);
      }
      co_return Next{Next::kData, {}};  // kData here only means "carry on"
    case kOpPong: co_return Next{Next::kData, {}};
    default: break;
  }
  // Close.
  std::uint16_t status = 1005;
  std::string reason;
  std::string violation;
  if (len == 1) {
    std::string bytes(reinterpret_cast<const char*>(p.data()), 1);
    violation = "received invalid close payload: close payload " + base::Quote(bytes) +
                " too small, cannot even contain the 2 byte status code";
  } else if (len >= 2) {
    status = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    reason.assign(reinterpret_cast<const char*>(p.data()) + 2, len - 2);
    if (!ValidReceivedStatus(status)) {
      violation = "received invalid close payload: invalid status code " + StatusName(status);
    }
  }
  if (!violation.empty()) {
    base::Error verr = co_await Violation(std::move(violation));
    co_return fail(verr);
  }
  close_received_ = true;
  recv_status_ = status;
  recv_reason_ = std::move(reason);
  if (!close_sent_ && !closed_) co_await WriteControl(kOpClose, p);  // echo, as received
  if (!closing_) {
    // The server closed first and nobody else is running the handshake: we are done with it.
    closing_ = true;
    co_await EndTransport();
  }
  co_return Next{Next::kClosed, {}};
}

asio::awaitable<Conn::Next> Conn::NextDataFrame() {
  for (;;) {
    FrameHeader h;
    base::Error herr = co_await ReadFrameHeader(&h);
    if (herr) co_return Next{Next::kError, herr};
    if (h.length >> 63) {
      co_return Next{Next::kError,
                     base::Error("received negative payload length: " +
                                 std::to_string(static_cast<std::int64_t>(h.length)))};
    }
    bool in_control = false;
    std::string violation = HeaderViolation(h, in_message_, &in_control);
    if (!violation.empty()) {
      base::Error verr = co_await Violation(std::move(violation));
      if (in_control)
        verr = base::Error::Wrap("failed to handle control frame " + OpcodeName(h.opcode), verr);
      co_return Next{Next::kError, verr};
    }
    if (h.opcode == kOpClose || h.opcode == kOpPing || h.opcode == kOpPong) {
      Next r = co_await HandleControl(h);
      if (r.kind != Next::kData) co_return r;
      continue;
    }
    frame_left_ = h.length;
    frame_fin_ = h.fin;
    frame_masked_ = h.masked;
    std::memcpy(frame_key_, h.key, 4);
    mask_offset_ = 0;
    co_return Next{Next::kData, {}, h.opcode == kOpText};
  }
}

asio::awaitable<base::Error> Conn::DiscardUntilClose() {
  while (!close_received_ && !closed_) {
    if (frame_left_ > 0) {
      std::size_t avail = rend_ - rpos_;
      if (avail == 0) {
        error_code ec = co_await Fill(1);
        if (ec) co_return IoError(ec, false);
        avail = rend_ - rpos_;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, frame_left_));
      rpos_ += take;
      frame_left_ -= take;
      continue;
    }
    if (in_message_ && frame_fin_) in_message_ = false;
    Next r = co_await NextDataFrame();
    if (r.kind == Next::kError) co_return r.err;
    if (r.kind == Next::kClosed) break;
    in_message_ = true;
  }
  co_return base::Error();
}

asio::awaitable<base::IoResult> Conn::ViewRead(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return base::IoResult{};
  if (eof_) co_return base::IoResult{0, base::Eof()};
  if (aborted_)
    co_return base::IoResult{0, base::Error::Wrap("failed to get reader", base::ErrClosed())};
  bool got = co_await read_mu_.Lock();
  LockGuard guard(read_mu_, got);
  Busy busy(view_reading_);

  auto context = [&] { return in_message_ ? "failed to read" : "failed to get reader"; };
  auto closed_result = [&]() -> base::IoResult {
    if (eof_) return {0, base::Eof()};
    if (close_received_) return {0, base::Error::Wrap(context(), CloseError())};
    return {0, base::Error::Wrap(context(), base::ErrClosed())};
  };
  // After a close frame from the server (a normal one sets eof_): nothing new is delivered.
  auto on_close = [&](bool inside_message) -> base::IoResult {
    if (!inside_message && (recv_status_ == 1000 || recv_status_ == 1001)) {
      eof_ = true;
      return {0, base::Eof()};
    }
    return {0, base::Error::Wrap(inside_message ? "failed to read" : "failed to get reader",
                                 CloseError())};
  };

  for (;;) {
    if (eof_ || closed_ || aborted_ || close_received_) co_return closed_result();
    if (closing_) {
      // A close handshake is under way: nothing reaches the reader any more, but we keep
      // reading so the server's close frame (and pings) are still seen.
      bool inside = in_message_;
      if (auto err = co_await DiscardUntilClose())
        co_return base::IoResult{0, base::Error::Wrap(context(), err)};
      if (close_received_) co_return on_close(inside);
      co_return closed_result();
    }
    if (!in_message_) {
      Next r = co_await NextDataFrame();
      if (r.kind == Next::kClosed) co_return on_close(false);
      if (r.kind == Next::kError)
        co_return base::IoResult{0, base::Error::Wrap("failed to get reader", r.err)};
      in_message_ = true;
      if (r.text) {
        // Only binary messages are taken: close with "unsupported data" and fail the read.
        base::Error text = MakeError(Errc::kTextMessage);
        co_await CloseImpl(1003, text.Message(), true);
        co_return base::IoResult{0, text};
      }
    } else if (frame_left_ == 0 && !frame_fin_) {
      // The next fragment of the message being delivered.
      Next r = co_await NextDataFrame();
      if (r.kind == Next::kClosed) co_return on_close(true);
      if (r.kind == Next::kError)
        co_return base::IoResult{0, base::Error::Wrap("failed to read", r.err)};
    }
    if (frame_left_ == 0) {
      if (frame_fin_) in_message_ = false;  // an empty frame ends the message: go on to the next
      continue;
    }

    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frame_left_));
    std::size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(buf.data(), rbuf_.data() + rpos_, take);
    rpos_ += take;
    std::size_t copied = take;
    while (copied < n) {
      error_code ec;
      if (n - copied >= kDirectRead) {
        auto [rec, got_n] = co_await t_->ReadSome(buf.subspan(copied, n - copied));
        ec = rec;
        copied += got_n;
      } else {
        ec = co_await Fill(1);
        if (!ec) {
          std::size_t more = std::min(n - copied, rend_ - rpos_);
          std::memcpy(buf.data() + copied, rbuf_.data() + rpos_, more);
          rpos_ += more;
          copied += more;
        }
      }
      if (ec) {
        co_return base::IoResult{
            0, base::Error::Wrap("failed to read", base::Error::Wrap("failed to read frame payload",
                                                                     IoError(ec, false)))};
      }
    }
    if (frame_masked_) MaskCopy(buf.data(), buf.data(), n, frame_key_, &mask_offset_);
    frame_left_ -= n;
    if (frame_left_ == 0 && frame_fin_) in_message_ = false;
    co_return base::IoResult{n, {}};
  }
}

}  // namespace tunnel::websocket
