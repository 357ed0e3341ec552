#include "internal/multiplex/protocol.hpp"

#include <algorithm>
#include <string>

namespace tunnel::multiplex {
namespace {

using Kind = detail::Action::Kind;

void Push(Core::Actions& out, Kind kind, std::uint32_t stream = 0, std::uint32_t n = 0) {
  detail::Action& a = out.list.emplace_back();
  a.kind = kind;
  a.stream = stream;
  a.n = n;
}

void PushFrame(Core::Actions& out, Kind kind, const HeaderBytes& frame, std::uint32_t stream = 0) {
  detail::Action& a = out.list.emplace_back();
  a.kind = kind;
  a.stream = stream;
  a.frame = frame;
}

void Log(Core::Actions& out, std::string text) {
  detail::Action& a = out.list.emplace_back();
  a.kind = Kind::kLog;
  a.text = std::move(text);
}

}  // namespace

Core::Core(const Options& opts, bool client, Factory make)
    : opts_(opts), client_(client), make_(std::move(make)), next_stream_id_(client ? 1 : 2) {}

void Core::Fail(Errc e, Actions& out, bool go_away) {
  if (go_away) {
    PushFrame(out, Kind::kGoAway, Encode(FrameType::kGoAway, 0, 0, kGoAwayProtoErr));
  }
  detail::Action& a = out.list.emplace_back();
  a.kind = Kind::kFail;
  a.err = e;
}

void Core::Remove(StreamRecord& s) {
  // The identifier may already name a newer stream of the peer's; leave that one alone.
  auto it = streams_.find(s.id);
  if (it == streams_.end() || it->second.get() != &s) return;
  streams_.erase(it);
  // The growth goes back to the session's budget; the stream keeps its maximum, so the
  // accounting of what it still buffers stays whole, but it never grows again.
  grown_total_ -= s.window_grown;
  if (s.from_peer && --peer_streams_ < opts_.max_incoming_streams) limit_logged_ = false;
}

// ---- Receiving --------------------------------------------------------------------------

void Core::OnHeader(const Header& h, Actions& out) {
  if (h.version != kProtoVersion) {
    Log(out, "[ERR] corvel: Invalid protocol version: " + std::to_string(h.version));
    Fail(Errc::kInvalidVersion, out, false);
    return;
  }
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate: OnStreamFrame(h, out); break;
    case FrameType::kPing: OnPing(h, out); break;
    case FrameType::kGoAway: OnGoAway(h, out); break;
    default: Fail(Errc::kInvalidMsgType, out, false); break;
  }
}

void Core::OnStreamFrame(const Header& h, Actions& out) {
  const bool is_data = h.type == static_cast<std::uint8_t>(FrameType::kData);
  const std::uint32_t id = h.stream_id;
  if ((h.flags & kFlagSyn) && !Incoming(id, out)) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (is_data && h.length > 0) {
      Log(out, "[WARN] corvel: Discarding data for stream: " + std::to_string(id));
      Push(out, Kind::kDiscard, id, h.length);
    } else {
      Log(out, "[WARN] corvel: frame for missing stream: " + Render(h));
    }
    return;
  }
  out.stream = it->second;
  StreamRecord& s = *out.stream;
  bool woke = false;
  if (!ApplyFlags(s, h.flags, woke, out)) {
    Fail(Errc::kUnexpectedFlag, out, true);
    return;
  }
  if (!is_data) {
    // Saturate instead of wrapping: a window that wrapped would silently shrink.
    std::uint64_t w = std::uint64_t{s.send_window} + h.length;
    s.send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
    Push(out, Kind::kWakeWriters, id);
    if (woke) Push(out, Kind::kWake, id);
    return;
  }
  if (h.length == 0) {
    if (woke) Push(out, Kind::kWake, id);
    return;
  }
  if (h.length > s.recv_window) {
    if (woke) Push(out, Kind::kWake, id);
    Log(out, "[ERR] corvel: receive window exceeded (stream: " + std::to_string(id) + ", remain: " +
                 std::to_string(s.recv_window) + ", recv: " + std::to_string(h.length) + ")");
    Fail(Errc::kRecvWindowExceeded, out, true);
    return;
  }
  // A FIN on this frame already moved the state; readers must see the payload before they can
  // see the end, so the wake-up comes once the bytes are stored.
  Push(out, Kind::kDeliver, id, h.length);
}

bool Core::Incoming(std::uint32_t id, Actions& out) {
  if (streams_.contains(id)) {
    Log(out, "[ERR] corvel: duplicate stream declared");
    Fail(Errc::kDuplicateStream, out, true);
    return false;
  }
  if (client_ && peer_streams_ >= opts_.max_incoming_streams) {
    // One line for a run of refusals: a peer hammering the limit must not flood the log.
    if (!limit_logged_) {
      limit_logged_ = true;
      Log(out, "[WARN] corvel: too many streams open (" + std::to_string(peer_streams_) +
                   "), forcing connection reset");
    }
    PushFrame(out, Kind::kSendNoWait, Encode(FrameType::kWindowUpdate, kFlagRst, id, 0), id);
    return true;
  }
  if (backlog_.size() - backlog_head_ < opts_.accept_backlog) {
    std::shared_ptr<StreamRecord> s = make_(id);
    s->id = id;
    s->state = StreamState::kSynReceived;
    s->from_peer = true;
    ++peer_streams_;
    streams_.emplace(id, s);
    backlog_.push_back(std::move(s));
    Push(out, Kind::kAccept, id);
    return true;
  }
  // Refused before any stream exists: the reset is all it costs.
  Log(out, "[WARN] corvel: backlog exceeded, forcing connection reset");
  PushFrame(out, Kind::kSendNoWait, Encode(FrameType::kWindowUpdate, kFlagRst, id, 0), id);
  return true;
}

bool Core::ApplyFlags(StreamRecord& s, std::uint16_t flags, bool& woke, Actions& out) {
  if (flags & kFlagAck) {
    // Only a stream we opened expects an acknowledgement, whatever its state by now (it may
    // already be closed on our side); anything else is the peer's mistake, logged and ignored.
    if (s.syn_inflight) {
      s.syn_inflight = false;
      if (s.state == StreamState::kSynSent) s.state = StreamState::kEstablished;
    } else {
      Log(out, "[ERR] corvel: established stream without inflight SYN (no tracking entry)");
      Log(out, "[ERR] corvel: established stream without inflight SYN (didn't have semaphore)");
    }
  }
  if (flags & kFlagFin) {
    s.fin_received = true;
    switch (s.state) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished: s.state = StreamState::kRemoteClose; break;
      case StreamState::kLocalClose:
        s.state = StreamState::kClosed;
        Push(out, Kind::kStopCloseTimer, s.id);
        Remove(s);
        break;
      default:
        Log(out, "[ERR] corvel: unexpected FIN flag in state " +
                     std::to_string(static_cast<int>(s.state)));
        return false;
    }
    woke = true;
  }
  if (flags & kFlagRst) {
    s.state = StreamState::kReset;
    Push(out, Kind::kStopCloseTimer, s.id);
    Remove(s);
    woke = true;
  }
  return true;
}

void Core::OnPing(const Header& h, Actions& out) {
  if (!(h.flags & kFlagSyn)) {
    if (ping_awaiting_ && *ping_awaiting_ == h.length) {
      ping_awaiting_.reset();
      Push(out, Kind::kPingAnswered);
    }
    return;
  }
  // Answered on identifier 0 whatever identifier the request carried.
  PushFrame(out, Kind::kAnswerPing, Encode(FrameType::kPing, kFlagAck, 0, h.length));
}

void Core::OnGoAway(const Header& h, Actions& out) {
  switch (h.length) {
    case kGoAwayNormal: return;
    case kGoAwayProtoErr:
      Log(out, "[ERR] corvel: received protocol error go away");
      Fail(Errc::kRemoteGoAway, out, false);
      return;
    case kGoAwayInternalErr:
      Log(out, "[ERR] corvel: received internal error go away");
      Fail(Errc::kRemoteInternalError, out, false);
      return;
    default:
      Log(out, "[ERR] corvel: received unexpected go away");
      Fail(Errc::kUnexpectedGoAway, out, false);
      return;
  }
}

// ---- Accepting and opening --------------------------------------------------------------

std::shared_ptr<Core::StreamRecord> Core::PopBacklog() {
  std::shared_ptr<StreamRecord> s = std::move(backlog_[backlog_head_++]);
  if (backlog_head_ == backlog_.size()) {
    backlog_.clear();
    backlog_head_ = 0;
  } else if (backlog_head_ >= opts_.accept_backlog) {
    // Taken entries pile up at the front while the peer keeps the backlog busy: drop them.
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_head_));
    backlog_head_ = 0;
  }
  return s;
}

std::optional<HeaderBytes> Core::Accept(StreamRecord& s, std::size_t buffered, TimePoint now) {
  // A stream that the peer already ended or reset is handed out without acknowledgement.
  if (s.state != StreamState::kSynReceived) return std::nullopt;
  s.state = StreamState::kEstablished;
  return Credit(s, buffered, kFlagAck, now);
}

Core::Opened Core::Open(TimePoint now) {
  if (opts_.max_outgoing_streams != 0 &&
      streams_.size() - peer_streams_ >= opts_.max_outgoing_streams) {
    return {nullptr, {}, MakeError(Errc::kStreamLimit)};
  }
  std::uint32_t id = next_stream_id_;
  if ((id < 2 && !client_) || streams_.contains(id)) {
    return {nullptr, {}, base::Error("stream identifiers exhausted")};
  }
  next_stream_id_ += 2;
  std::shared_ptr<StreamRecord> s = make_(id);
  s->id = id;
  s->state = StreamState::kSynSent;
  s->syn_inflight = true;
  s->last_credit = now;
  streams_.emplace(id, s);
  return {std::move(s), Encode(FrameType::kWindowUpdate, kFlagSyn, id, 0), {}};
}

void Core::OpenFailed(StreamRecord& s) {
  Remove(s);
  s.state = StreamState::kClosed;
}

// ---- Stream calls -----------------------------------------------------------------------

std::optional<HeaderBytes> Core::Credit(StreamRecord& s, std::size_t buffered, std::uint16_t flags,
                                        TimePoint now) {
  const std::uint32_t max = MaxWindow(s);
  std::uint32_t credit = max - static_cast<std::uint32_t>(buffered) - s.recv_window;
  if (credit < max / 2 && flags == 0) return std::nullopt;
  if (opts_.grow_stream_windows) {
    if (flags == 0) credit += Growth(s, now);
    s.last_credit = now;
  }
  s.recv_window += credit;
  return Encode(FrameType::kWindowUpdate, flags, s.id, credit);
}

std::uint32_t Core::Growth(StreamRecord& s, TimePoint now) {
  // Half the window went by in under two round trips: the window, not the reader, limits
  // the stream. Only a stream still in the table grows, since only there is the growth
  // counted and given back; and only while the peer may still send on it.
  if (rtt_.count() <= 0 || now - s.last_credit >= 2 * rtt_) return 0;
  const bool peer_sends = s.state == StreamState::kSynReceived ||
                          s.state == StreamState::kEstablished ||
                          s.state == StreamState::kLocalClose;
  auto it = streams_.find(s.id);
  if (!peer_sends || it == streams_.end() || it->second.get() != &s) return 0;
  const std::uint64_t max = MaxWindow(s);
  std::uint64_t grown = std::min<std::uint64_t>(2 * max, opts_.max_grown_stream_window);
  std::uint64_t left =
      opts_.grown_window_budget - std::min(grown_total_, opts_.grown_window_budget);
  grown = std::min(grown, max + left);
  if (grown <= max) return 0;
  auto extra = static_cast<std::uint32_t>(grown - max);
  s.window_grown += extra;
  grown_total_ += extra;
  return extra;
}

detail::WriteStep Core::NextWrite(const StreamRecord& s, std::size_t left) {
  using K = detail::WriteStep::Kind;
  if (s.state == StreamState::kLocalClose || s.state == StreamState::kClosed) return {K::kClosed};
  if (s.state == StreamState::kReset) return {K::kReset};
  if (s.send_window == 0) return {K::kWaitWindow};
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>(s.send_window, left));
  return {K::kSend, k, Encode(FrameType::kData, 0, s.id, k)};
}

void Core::Close(StreamRecord& s, Actions& out) {
  switch (s.state) {
    case StreamState::kInit:
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      s.state = StreamState::kLocalClose;
      Push(out, Kind::kStartCloseTimer, s.id);
      break;
    case StreamState::kRemoteClose:
      s.state = StreamState::kClosed;
      // Out of the table before the FIN is queued: the peer may reuse the identifier as soon
      // as it sees our FIN, and must not be told its new stream is a duplicate.
      Remove(s);
      break;
    default: return;
  }
  Push(out, Kind::kWake, s.id);
  PushFrame(out, Kind::kSend, Encode(FrameType::kWindowUpdate, kFlagFin, s.id, 0), s.id);
}

void Core::CloseTimeout(StreamRecord& s, Actions& out) {
  if (s.state != StreamState::kLocalClose) return;
  s.state = StreamState::kClosed;
  Push(out, Kind::kWake, s.id);
  Remove(s);
  PushFrame(out, Kind::kSendNoWait, Encode(FrameType::kWindowUpdate, kFlagRst, s.id, 0), s.id);
}

void Core::Reset(StreamRecord& s, Actions& out) {
  switch (s.state) {
    case StreamState::kClosed:
    case StreamState::kReset: return;
    case StreamState::kLocalClose: Push(out, Kind::kStopCloseTimer, s.id); break;
    default: break;
  }
  s.state = StreamState::kReset;
  Remove(s);
  Push(out, Kind::kWake, s.id);
  // From the pool rather than waiting its turn: whoever abandons the stream should not wait
  // on a slow transport, and the identifier is free once the table has forgotten it.
  PushFrame(out, Kind::kSendNoWait, Encode(FrameType::kWindowUpdate, kFlagRst, s.id, 0), s.id);
}

// ---- Keepalive and the end --------------------------------------------------------------

HeaderBytes Core::StartPing() {
  std::uint32_t value = ping_counter_++;
  ping_awaiting_ = value;
  return Encode(FrameType::kPing, kFlagSyn, 0, value);
}

std::vector<std::shared_ptr<Core::StreamRecord>> Core::TakeAll() {
  std::vector<std::shared_ptr<StreamRecord>> all;
  all.reserve(streams_.size());
  for (auto& [id, s] : streams_) {
    if (s->state != StreamState::kRemoteClose) s->cut_by_session_end = true;
    s->state = StreamState::kClosed;
    all.push_back(std::move(s));
  }
  streams_.clear();
  backlog_.clear();
  backlog_head_ = 0;
  peer_streams_ = 0;
  grown_total_ = 0;
  return all;
}

}  // namespace tunnel::multiplex
