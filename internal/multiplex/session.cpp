#include "internal/multiplex/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <exception>
#include <string>

#include "internal/base/log.hpp"

namespace tunnel::multiplex {
namespace {

// Frames nobody waits on (resets, go aways, ping answers) come from a pool of this size; a
// peer that floods pings while we cannot write therefore meets back-pressure, not growth.
constexpr std::size_t kPoolFrames = 64;
// Ping answers waiting for a pool frame; beyond this, receiving waits for one to finish.
constexpr std::size_t kMaxPingTasks = 64;
// Bytes copied into one batch, unless a single frame is larger.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Headers are read in pieces of this size; larger payloads go straight to their stream.
constexpr std::size_t kReadBufSize = 4096;
// Free receive chunks kept for reuse across the session's streams.
constexpr std::size_t kMaxFreeChunks = 64;

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

void LogLine(std::string_view text) {
  base::Log(text);
}

}  // namespace

Session::Session(Private, Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts,
                 bool client)
    : ex_(std::move(ex)),
      transport_(std::move(transport)),
      opts_(opts),
      client_(client),
      next_stream_id_(client ? 1 : 2),
      chunks_(kMaxFreeChunks),
      watchdog_(ex_),
      pool_(kPoolFrames),
      rbuf_(kReadBufSize) {
  free_.reserve(kPoolFrames);
  for (auto& f : pool_) {
    f.owner = OutFrame::Owner::kPool;
    free_.push_back(&f);
  }
}

Session::~Session() {
  // Only reached with frames still queued when the io_context died before the sender ran.
  while (head_ != nullptr) {
    OutFrame* f = head_;
    Unlink(f);
    if (f->owner == OutFrame::Owner::kHeap) delete f;
  }
}

std::pair<std::shared_ptr<Session>, base::Error> Session::Client(
    Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts) {
  return Create(std::move(ex), std::move(transport), opts, true);
}

std::pair<std::shared_ptr<Session>, base::Error> Session::Server(
    Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts) {
  return Create(std::move(ex), std::move(transport), opts, false);
}

std::pair<std::shared_ptr<Session>, base::Error> Session::Create(
    Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts, bool client) {
  if (opts.accept_backlog == 0) {
    return {nullptr, base::Error("backlog must be positive", Errc::kInvalidOptions)};
  }
  if (opts.keepalive_interval.count() == 0) {
    return {nullptr, base::Error("keep-alive interval must be positive", Errc::kInvalidOptions)};
  }
  if (opts.max_stream_window < kInitialStreamWindow) {
    return {nullptr,
            base::Error("MaxStreamWindowSize must be larger than 262144", Errc::kInvalidOptions)};
  }
  if (!transport) return {nullptr, base::Error("no transport", Errc::kInvalidOptions)};
  auto s = std::make_shared<Session>(Private{}, std::move(ex), std::move(transport), opts, client);
  s->StartTasks();
  return {s, {}};
}

void Session::StartTasks() {
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->RecvLoop(); }, Rethrow);
  asio::co_spawn(
      ex_, [self]() { return self->SendLoop(); }, Rethrow);
  if (opts_.enable_keepalive) {
    keepalive_done_ = false;
    asio::co_spawn(
        ex_, [self]() { return self->KeepaliveLoop(); }, Rethrow);
  }
}

// ---- The end of the session -------------------------------------------------------------

void Session::Close() {
  Fail(MakeError(Errc::kSessionShutdown));
}

void Session::Fail(base::Error err) {
  if (ended_) return;
  ended_ = true;
  err_ = std::move(err);
  accept_ready_.NotifyAll();
  send_ready_.NotifyAll();
  slot_free_.NotifyAll();
  ping_task_done_.NotifyAll();
  ping_answer_.NotifyAll();
  ended_event_.NotifyAll();
  // Callers whose frames are still queued give up with "session shutdown"; those being
  // written learn the write's outcome from the sender.
  for (OutFrame* f = waiters_head_; f != nullptr; f = f->wnext) f->done.NotifyAll();
  watchdog_.cancel();
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->Finish(); }, Rethrow);
}

asio::awaitable<void> Session::Finish() {
  co_await transport_->Close();
  while (!recv_done_) co_await task_done_.Wait(ex_);
  // Only now, with every received byte stored, do readers learn that their streams ended.
  auto streams = std::move(streams_);
  streams_.clear();
  backlog_.clear();
  for (auto& [id, s] : streams) s->OnSessionEnd();
  streams.clear();
  while (!send_done_ || !keepalive_done_) co_await task_done_.Wait(ex_);
  finished_ = true;
  task_done_.NotifyAll();
}

asio::awaitable<void> Session::Wait() {
  auto self = shared_from_this();
  while (!finished_) co_await task_done_.Wait(ex_);
}

// ---- Accepting and opening --------------------------------------------------------------

asio::awaitable<std::pair<std::shared_ptr<Stream>, base::Error>> Session::Accept() {
  auto self = shared_from_this();
  while (!ended_ && backlog_.empty()) co_await accept_ready_.Wait(ex_);
  // Streams still waiting when the session ended are dropped: the end closed them anyway.
  if (ended_) co_return std::pair{nullptr, err_};
  std::shared_ptr<Stream> s = std::move(backlog_.front());
  backlog_.pop_front();
  // A stream that the peer already ended or reset is handed out without acknowledgement.
  if (s->state_ == StreamState::kSynReceived) {
    s->state_ = StreamState::kEstablished;
    base::Error err = co_await s->SendIncrement(kFlagAck);
    if (err) co_return std::pair{nullptr, err};
  }
  co_return std::pair{std::move(s), base::Error()};
}

asio::awaitable<std::pair<std::shared_ptr<Stream>, base::Error>> Session::Open() {
  auto self = shared_from_this();
  if (ended_) co_return std::pair{nullptr, MakeError(Errc::kSessionShutdown)};
  std::uint32_t id = next_stream_id_;
  if ((id < 2 && !client_) || streams_.contains(id)) {
    co_return std::pair{nullptr, base::Error("stream identifiers exhausted")};
  }
  next_stream_id_ += 2;
  std::shared_ptr<Stream> s(new Stream(self, id, StreamState::kSynSent));
  s->syn_inflight_ = true;
  streams_.emplace(id, s);
  OutFrame f;
  f.header = Encode(FrameType::kWindowUpdate, kFlagSyn, id, 0);
  base::Error err = co_await SendWait(f);
  if (err) {
    RemoveStream(*s);
    s->state_ = StreamState::kClosed;
    co_return std::pair{nullptr, err};
  }
  co_return std::pair{std::move(s), base::Error()};
}

void Session::RemoveStream(const Stream& s) {
  // The identifier may already name a newer stream of the peer's; leave that one alone.
  auto it = streams_.find(s.id_);
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

// ---- Sending ----------------------------------------------------------------------------

void Session::Enqueue(OutFrame* f) {
  f->state = OutFrame::State::kQueued;
  f->next = nullptr;
  f->prev = tail_;
  if (tail_ != nullptr)
    tail_->next = f;
  else
    head_ = f;
  tail_ = f;
  send_ready_.NotifyAll();
}

void Session::Unlink(OutFrame* f) {
  if (f->prev != nullptr)
    f->prev->next = f->next;
  else
    head_ = f->next;
  if (f->next != nullptr)
    f->next->prev = f->prev;
  else
    tail_ = f->prev;
  f->prev = f->next = nullptr;
}

void Session::Complete(OutFrame* f, base::Error err) {
  f->state = OutFrame::State::kDone;
  switch (f->owner) {
    case OutFrame::Owner::kCaller:
      f->result = std::move(err);
      f->done.NotifyAll();
      break;
    case OutFrame::Owner::kPool:
      f->payload = {};
      free_.push_back(f);
      slot_free_.NotifyAll();
      break;
    case OutFrame::Owner::kHeap: delete f; break;
  }
}

void Session::Abandon(OutFrame* f) {
  // The caller's bytes die with its coroutine, but the frame stays queued and may still be
  // written later: it moves to storage of its own. Rare (a write time-out), so the heap is fine.
  auto* copy = new OutFrame;
  copy->owner = OutFrame::Owner::kHeap;
  copy->header = f->header;
  copy->owned.assign(f->payload.begin(), f->payload.end());
  copy->payload = copy->owned;
  copy->state = OutFrame::State::kQueued;
  copy->prev = f->prev;
  copy->next = f->next;
  if (copy->prev != nullptr)
    copy->prev->next = copy;
  else
    head_ = copy;
  if (copy->next != nullptr)
    copy->next->prev = copy;
  else
    tail_ = copy;
  f->prev = f->next = nullptr;
  f->state = OutFrame::State::kDone;
}

void Session::AddWaiter(OutFrame* f) {
  f->waiting = true;
  f->expired = false;
  f->wnext = nullptr;
  f->wprev = waiters_tail_;
  if (waiters_tail_ != nullptr)
    waiters_tail_->wnext = f;
  else
    waiters_head_ = f;
  waiters_tail_ = f;
  ArmWatchdog();
}

void Session::RemoveWaiter(OutFrame* f) {
  if (!f->waiting) return;
  f->waiting = false;
  if (f->wprev != nullptr)
    f->wprev->wnext = f->wnext;
  else
    waiters_head_ = f->wnext;
  if (f->wnext != nullptr)
    f->wnext->wprev = f->wprev;
  else
    waiters_tail_ = f->wprev;
  f->wprev = f->wnext = nullptr;
}

void Session::ArmWatchdog() {
  if (watchdog_armed_ || waiters_head_ == nullptr || ended_) return;
  watchdog_armed_ = true;
  watchdog_.expires_at(waiters_head_->deadline);
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->watchdog_armed_ = false;
    auto now = Clock::now();
    // Deadlines grow in queue order, so the expired callers are at the front.
    while (self->waiters_head_ != nullptr && self->waiters_head_->deadline <= now) {
      OutFrame* f = self->waiters_head_;
      self->RemoveWaiter(f);
      f->expired = true;
      f->done.NotifyAll();
    }
    self->ArmWatchdog();
  });
}

asio::awaitable<base::Error> Session::SendWait(OutFrame& f) {
  if (ended_) co_return MakeError(Errc::kSessionShutdown);
  f.owner = OutFrame::Owner::kCaller;
  f.deadline = WriteDeadline();
  Enqueue(&f);
  AddWaiter(&f);
  // However this coroutine ends (even destroyed while suspended, when an io_context is torn
  // down), the session must hold no pointer to the caller's frame afterwards.
  struct Release {
    Session* s;
    OutFrame* f;
    ~Release() {
      if (f->state == OutFrame::State::kQueued) {
        s->Unlink(f);
        f->state = OutFrame::State::kDone;
      } else if (f->state == OutFrame::State::kWriting) {
        // Being written from the sender's own copy: let it finish without us.
        for (std::size_t i = 0; i < s->inflight_n_; ++i) {
          if (s->inflight_[i] == f) s->inflight_[i] = nullptr;
        }
      }
      s->RemoveWaiter(f);
    }
  } release{this, &f};
  while (f.state != OutFrame::State::kDone) {
    if (f.state == OutFrame::State::kQueued && ended_) co_return MakeError(Errc::kSessionShutdown);
    if (f.expired) {
      // Still queued: the frame may be written later, from storage of its own.
      if (f.state == OutFrame::State::kQueued) Abandon(&f);
      co_return MakeError(Errc::kWriteTimeout);
    }
    co_await f.done.Wait(ex_);
  }
  co_return std::move(f.result);
}

bool Session::TrySendNoWait(const HeaderBytes& h) {
  if (ended_ || free_.empty()) return false;
  OutFrame* f = free_.back();
  free_.pop_back();
  f->header = h;
  f->payload = {};
  Enqueue(f);
  return true;
}

asio::awaitable<base::Error> Session::SendNoWait(HeaderBytes h) {
  auto self = shared_from_this();
  auto deadline = WriteDeadline();
  while (!ended_ && free_.empty()) {
    if (Clock::now() >= deadline) co_return MakeError(Errc::kWriteTimeout);
    co_await slot_free_.Wait(ex_, deadline);
  }
  if (ended_) co_return MakeError(Errc::kSessionShutdown);
  TrySendNoWait(h);
  co_return base::Error();
}

asio::awaitable<void> Session::SendLoop() {
  auto self = shared_from_this();
  std::array<std::span<const std::uint8_t>, 2 * kMaxBatch> spans;
  while (true) {
    while (!ended_ && head_ == nullptr) co_await send_ready_.Wait(ex_);
    if (ended_) break;
    // Take queued frames up to the batch limits (always at least one) and copy their bytes
    // into our own buffer: the transport may hold the bytes past the moment a caller whose
    // write timed out gives up, so it must never point into a caller's memory.
    std::size_t nf = 0;
    std::size_t bytes = 0;
    for (OutFrame* f = head_; f != nullptr && nf < kMaxBatch; f = f->next, ++nf) {
      std::size_t size = kHeaderSize + f->payload.size();
      if (nf > 0 && bytes + size > kMaxBatchBytes) break;
      bytes += size;
    }
    if (sbuf_.size() < bytes) {
      sbuf_.resize(bytes);
    } else if (sbuf_.size() > kMaxBatchBytes && bytes <= kMaxBatchBytes) {
      sbuf_.resize(kMaxBatchBytes);  // give back what one outsized frame took
      sbuf_.shrink_to_fit();
    }
    std::size_t ns = 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < nf; ++i) {
      OutFrame* f = head_;
      Unlink(f);
      f->state = OutFrame::State::kWriting;
      inflight_[i] = f;
      inflight_size_[i] = kHeaderSize + f->payload.size();
      std::memcpy(sbuf_.data() + pos, f->header.data(), kHeaderSize);
      spans[ns++] = std::span<const std::uint8_t>(sbuf_.data() + pos, kHeaderSize);
      pos += kHeaderSize;
      if (!f->payload.empty()) {
        std::memcpy(sbuf_.data() + pos, f->payload.data(), f->payload.size());
        spans[ns++] = std::span<const std::uint8_t>(sbuf_.data() + pos, f->payload.size());
        pos += f->payload.size();
      }
    }
    inflight_n_ = nf;
    base::IoResult r = co_await transport_->WriteBatch(std::span(spans.data(), ns));
    inflight_n_ = 0;
    std::size_t offset = 0;
    bool failed = false;
    for (std::size_t i = 0; i < nf; ++i) {
      OutFrame* f = inflight_[i];  // null when its caller stopped waiting
      std::size_t size = inflight_size_[i];
      if (!r.err || offset + size <= r.n) {
        if (f != nullptr) Complete(f, {});
      } else {
        if (!failed && !ended_) {
          LogLine((r.n < offset + kHeaderSize ? "[ERR] corvel: Failed to write header: "
                                              : "[ERR] corvel: Failed to write body: ") +
                  r.err.Message());
        }
        failed = true;
        if (f != nullptr) Complete(f, ended_ ? MakeError(Errc::kSessionShutdown) : r.err);
      }
      offset += size;
    }
    if (r.err) {
      Fail(r.err);
      break;
    }
  }
  while (head_ != nullptr) {
    OutFrame* f = head_;
    Unlink(f);
    Complete(f, MakeError(Errc::kSessionShutdown));
  }
  send_done_ = true;
  task_done_.NotifyAll();
}

// ---- Receiving --------------------------------------------------------------------------

asio::awaitable<void> Session::RecvLoop() {
  auto self = shared_from_this();
  // The stream table and the streams point at each other until the session ends. When the
  // io_context is destroyed first, it destroys this task's frame instead of resuming it:
  // drop the table then, so that the session and its streams are freed.
  struct DropTableIfAbandoned {
    Session* s;
    ~DropTableIfAbandoned() {
      if (s->recv_done_) return;
      auto streams = std::move(s->streams_);
      s->streams_.clear();
      s->backlog_.clear();
    }
  } drop{this};
  base::Error err = co_await RecvFrames();
  if (err) Fail(err);
  recv_done_ = true;
  task_done_.NotifyAll();
}

asio::awaitable<base::Error> Session::RecvFrames() {
  while (!ended_) {
    Header h;
    if (base::Error err = co_await ReadHeader(h)) co_return err;
    if (ended_) break;
    if (h.version != kProtoVersion) {
      LogLine("[ERR] corvel: Invalid protocol version: " + std::to_string(h.version));
      co_return MakeError(Errc::kInvalidVersion);
    }
    base::Error err;
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate: err = co_await HandleStreamFrame(h); break;
      case FrameType::kPing: co_await HandlePing(h); break;
      case FrameType::kGoAway: err = HandleGoAway(h); break;
      default: co_return MakeError(Errc::kInvalidMsgType);
    }
    if (err) co_return err;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Session::Fill(std::size_t want) {
  if (rend_ - rpos_ >= want) co_return base::Error();
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < want) {
    if (pending_read_err_) co_return std::exchange(pending_read_err_, {});
    base::IoResult r =
        co_await transport_->Read(std::span(rbuf_.data() + rend_, rbuf_.size() - rend_));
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
  base::Error err = co_await Fill(kHeaderSize);
  if (err) {
    if (ended_) co_return base::Error();  // our own close cut the read short
    bool partial = rend_ > rpos_;
    if (base::Is(err, base::Errc::kEof)) {
      if (!partial) co_return err;
      err = base::UnexpectedEof();
      LogLine("[ERR] corvel: Failed to read header: " + err.Message());
      co_return err;
    }
    const std::string& text = err.Message();
    if (text.find("closed") == std::string::npos &&
        text.find("reset by peer") == std::string::npos) {
      LogLine("[ERR] corvel: Failed to read header: " + text);
    }
    co_return err;
  }
  h = Decode(rbuf_.data() + rpos_);
  rpos_ += kHeaderSize;
  co_return base::Error();
}

asio::awaitable<base::Error> Session::HandleStreamFrame(const Header& h) {
  const bool is_data = h.type == static_cast<std::uint8_t>(FrameType::kData);
  if (h.flags & kFlagSyn) {
    if (base::Error err = co_await IncomingStream(h.stream_id)) co_return err;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    if (is_data && h.length > 0) {
      LogLine("[WARN] corvel: Discarding data for stream: " + std::to_string(h.stream_id));
      base::Error err = co_await Discard(h.length);
      // A read cut short by our own end is no news.
      if (err && !ended_) LogLine("[ERR] corvel: Failed to discard data: " + err.Message());
    } else {
      LogLine("[WARN] corvel: frame for missing stream: " + Render(h));
    }
    co_return base::Error();
  }
  std::shared_ptr<Stream> s = it->second;
  bool woke = false;
  if (base::Error err = ApplyFlags(*s, h.flags, woke)) {
    co_await SendGoAway();
    co_return err;
  }
  if (!is_data) {
    // Saturate instead of wrapping: a window that wrapped would silently shrink.
    std::uint64_t w = std::uint64_t{s->send_window_} + h.length;
    s->send_window_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
    s->writable_.NotifyAll();
    if (woke) s->Wake();
    co_return base::Error();
  }
  if (h.length == 0) {
    if (woke) s->Wake();
    co_return base::Error();
  }
  if (h.length > s->recv_window_) {
    if (woke) s->Wake();
    LogLine("[ERR] corvel: receive window exceeded (stream: " + std::to_string(h.stream_id) +
            ", remain: " + std::to_string(s->recv_window_) + ", recv: " + std::to_string(h.length) +
            ")");
    co_await SendGoAway();
    co_return MakeError(Errc::kRecvWindowExceeded);
  }
  // A FIN on this frame already moved the state; readers must see the payload before they can
  // see the end, so the wake-up waits until the bytes are stored.
  s->receiving_payload_ = true;
  base::Error err = co_await ReadPayload(*s, h.length);
  s->receiving_payload_ = false;
  s->Wake();
  if (err) {
    if (ended_) co_return base::Error();
    // The transport ended inside the payload: what came stays buffered, and the session ends
    // as at a frame boundary.
    if (base::Is(err, base::Errc::kEof)) co_return err;
    LogLine("[ERR] corvel: Failed to read stream data: " + err.Message());
    co_await SendGoAway();
    co_return err;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Session::ReadPayload(Stream& s, std::uint32_t length) {
  std::size_t left = length;
  std::size_t n = std::min(left, rend_ - rpos_);
  if (n > 0) {
    s.recv_buf_.Append(std::span(rbuf_.data() + rpos_, n));
    rpos_ += n;
    left -= n;
    s.recv_window_ -= static_cast<std::uint32_t>(n);
    s.readable_.NotifyAll();
  }
  while (left > 0) {
    if (pending_read_err_) co_return std::exchange(pending_read_err_, {});
    std::span<std::uint8_t> room = s.recv_buf_.Prepare(left);
    base::IoResult r = co_await transport_->Read(room);
    s.recv_buf_.Commit(r.n);
    left -= r.n;
    s.recv_window_ -= static_cast<std::uint32_t>(r.n);
    if (r.n > 0) s.readable_.NotifyAll();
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
    base::IoResult r =
        co_await transport_->Read(std::span(rbuf_.data(), std::min(left, rbuf_.size())));
    left -= r.n;
    if (r.err) co_return r.err;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Session::IncomingStream(std::uint32_t id) {
  if (streams_.contains(id)) {
    LogLine("[ERR] corvel: duplicate stream declared");
    co_await SendGoAway();
    co_return MakeError(Errc::kDuplicateStream);
  }
  std::shared_ptr<Stream> s(new Stream(shared_from_this(), id, StreamState::kSynReceived));
  if (backlog_.size() < opts_.accept_backlog) {
    streams_.emplace(id, s);
    backlog_.push_back(std::move(s));
    accept_ready_.NotifyAll();
    co_return base::Error();
  }
  LogLine("[WARN] corvel: backlog exceeded, forcing connection reset");
  s->state_ = StreamState::kReset;
  co_return co_await SendNoWait(Encode(FrameType::kWindowUpdate, kFlagRst, id, 0));
}

base::Error Session::ApplyFlags(Stream& s, std::uint16_t flags, bool& woke) {
  if (flags & kFlagAck) {
    // Only a stream we opened expects an acknowledgement, whatever its state by now (it may
    // already be closed on our side); anything else is the peer's mistake, logged and ignored.
    if (s.syn_inflight_) {
      s.syn_inflight_ = false;
      if (s.state_ == StreamState::kSynSent) s.state_ = StreamState::kEstablished;
    } else {
      LogLine("[ERR] corvel: established stream without inflight SYN (no tracking entry)");
      LogLine("[ERR] corvel: established stream without inflight SYN (didn't have semaphore)");
    }
  }
  if (flags & kFlagFin) {
    switch (s.state_) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished: s.state_ = StreamState::kRemoteClose; break;
      case StreamState::kLocalClose:
        s.state_ = StreamState::kClosed;
        s.StopCloseTimer();
        RemoveStream(s);
        break;
      default:
        LogLine("[ERR] corvel: unexpected FIN flag in state " +
                std::to_string(static_cast<int>(s.state_)));
        return MakeError(Errc::kUnexpectedFlag);
    }
    woke = true;
  }
  if (flags & kFlagRst) {
    s.state_ = StreamState::kReset;
    s.StopCloseTimer();
    RemoveStream(s);
    woke = true;
  }
  return {};
}

asio::awaitable<void> Session::SendGoAway() {
  // Waits (bounded by the write time-out) until the Go Away is written, so that it reaches
  // the peer before the session's end closes the transport.
  OutFrame f;
  f.header = Encode(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
  base::Error err = co_await SendWait(f);
  if (base::Is(err, Errc::kSessionShutdown)) {
    LogLine("[WARN] corvel: failed to send go away: " + err.Message());
  }
}

asio::awaitable<void> Session::HandlePing(const Header& h) {
  if (!(h.flags & kFlagSyn)) {
    if (ping_awaiting_ && *ping_awaiting_ == h.length) {
      ping_awaiting_.reset();
      ping_answered_ = true;
      ping_answer_.NotifyAll();
    }
    co_return;
  }
  HeaderBytes answer = Encode(FrameType::kPing, kFlagAck, 0, h.length);
  if (ping_tasks_ == 0 && TrySendNoWait(answer)) co_return;
  // No room right now: answer from a task of its own so receiving goes on, but bound the
  // number of such tasks so a flood of pings cannot grow memory.
  while (!ended_ && ping_tasks_ >= kMaxPingTasks) co_await ping_task_done_.Wait(ex_);
  if (ended_) co_return;
  ++ping_tasks_;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self, v = h.length]() { return self->PingReply(v); }, Rethrow);
}

asio::awaitable<void> Session::PingReply(std::uint32_t value) {
  base::Error err = co_await SendNoWait(Encode(FrameType::kPing, kFlagAck, 0, value));
  if (err) LogLine("[WARN] corvel: failed to send ping reply: " + err.Message());
  --ping_tasks_;
  ping_task_done_.NotifyAll();
}

base::Error Session::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: return {};
    case kGoAwayProtoErr:
      LogLine("[ERR] corvel: received protocol error go away");
      return MakeError(Errc::kRemoteGoAway);
    case kGoAwayInternalErr:
      LogLine("[ERR] corvel: received internal error go away");
      return MakeError(Errc::kRemoteInternalError);
    default:
      LogLine("[ERR] corvel: received unexpected go away");
      return MakeError(Errc::kUnexpectedGoAway);
  }
}

// ---- Keepalive --------------------------------------------------------------------------

asio::awaitable<void> Session::KeepaliveLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    auto next = Clock::now() + opts_.keepalive_interval;
    while (!ended_ && Clock::now() < next) co_await ended_event_.Wait(ex_, next);
    if (ended_) break;
    std::uint32_t value = ping_counter_++;
    ping_awaiting_ = value;
    ping_answered_ = false;
    OutFrame f;
    f.header = Encode(FrameType::kPing, kFlagSyn, 0, value);
    base::Error err = co_await SendWait(f);
    if (!err) {
      auto deadline = WriteDeadline();
      while (!ended_ && !ping_answered_ && Clock::now() < deadline) {
        co_await ping_answer_.Wait(ex_, deadline);
      }
      if (ended_) break;
      if (ping_answered_) continue;
      ping_awaiting_.reset();  // a late answer is ignored
      err = MakeError(Errc::kDeadline);
    }
    if (ended_) break;
    LogLine("[ERR] corvel: keepalive failed: " + err.Message());
    Fail(MakeError(Errc::kKeepaliveTimeout));
    break;
  }
  keepalive_done_ = true;
  task_done_.NotifyAll();
}

}  // namespace tunnel::multiplex
