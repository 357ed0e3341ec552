// The session shell: creation, the end, accepting and opening, and the sending and keepalive
// tasks. Receiving lives in receive.cpp.
#include "internal/multiplex/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <string>

#include "internal/base/log.hpp"

namespace tunnel::multiplex {
namespace {

// Frames nobody waits on (resets, go aways, ping answers) come from a pool of this size; a
// peer that floods pings while we cannot write therefore meets back-pressure, not growth.
constexpr std::size_t kPoolFrames = 64;
// Free receive chunks kept for reuse across the session's streams.
constexpr std::size_t kMaxFreeChunks = 64;

}  // namespace

Session::Session(Private, Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts,
                 bool client)
    : ex_(std::move(ex)),
      transport_(std::move(transport)),
      opts_(opts),
      core_(opts, client, [this](std::uint32_t id) { return MakeStream(id); }),
      chunks_(kMaxFreeChunks),
      queue_(kPoolFrames),
      watchdog_(ex_),
      ended_(ex_),
      recv_done_(ex_),
      tasks_(ex_) {}

Session::~Session() {
  if (keepalive_) keepalive_->Remove(this);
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
  if (opts.max_incoming_streams == 0) {
    return {nullptr, base::Error("stream limit must be positive", Errc::kInvalidOptions)};
  }
  if (opts.keepalive_interval.count() == 0) {
    return {nullptr, base::Error("keep-alive interval must be positive", Errc::kInvalidOptions)};
  }
  if (opts.max_stream_window < kInitialStreamWindow) {
    return {nullptr,
            base::Error("MaxStreamWindowSize must be larger than 262144", Errc::kInvalidOptions)};
  }
  if (opts.grow_stream_windows && (opts.max_grown_stream_window < opts.max_stream_window ||
                                   opts.max_grown_stream_window > kMaxGrownStreamWindow)) {
    return {nullptr,
            base::Error("grown stream window must lie between the maximum window and 1 GiB",
                        Errc::kInvalidOptions)};
  }
  if (!transport) return {nullptr, base::Error("no transport", Errc::kInvalidOptions)};
  auto s = std::make_shared<Session>(Private{}, std::move(ex), std::move(transport), opts, client);
  s->tasks_.Spawn(s->RecvLoop(s));
  if (opts.enable_keepalive) {
    s->keepalive_ =
        detail::KeepaliveClock::For(s->ex_, opts.keepalive_interval, opts.connection_write_timeout);
    s->keepalive_->Add(s.get());
  }
  if (opts.grow_stream_windows) s->tasks_.Spawn(s->MeasureRoundTrip(s));
  return {s, {}};
}

std::shared_ptr<detail::StreamRecord> Session::MakeStream(std::uint32_t id) {
  std::shared_ptr<Stream> s(new Stream(shared_from_this(), id));
  // The core's handle keeps the whole stream alive while its identifier is in the table.
  return std::shared_ptr<detail::StreamRecord>(s, &s->Rec());
}

// ---- The end of the session -------------------------------------------------------------

void Session::Close() {
  Fail(MakeError(Errc::kSessionShutdown));
}

void Session::Fail(base::Error err) {
  if (Ended()) return;
  err_ = std::move(err);
  ended_.Set();
  accept_ready_.NotifyAll();
  queue_.ready.NotifyAll();
  queue_.slot_free.NotifyAll();
  ping_task_done_.NotifyAll();
  if (keepalive_) keepalive_->Remove(this);
  // Callers whose frames are still queued give up with "session shutdown"; those being
  // written learn the write's outcome from the sender.
  queue_.WakeWaiters();
  watchdog_.cancel();
  tasks_.Spawn(Finish(shared_from_this()));
}

asio::awaitable<void> Session::Finish(Self self) {
  warnings_.Flush();
  co_await transport_->Close();
  co_await recv_done_.Wait();
  // Only now, with every received byte stored, do readers learn that their streams ended.
  for (auto& rec : core_.TakeAll()) Stream::Of(*rec).OnSessionEnd();
}

asio::awaitable<void> Session::Wait() {
  auto self = shared_from_this();
  co_await tasks_.Wait();
}

// ---- Accepting and opening --------------------------------------------------------------

asio::awaitable<std::pair<std::shared_ptr<Stream>, base::Error>> Session::Accept() {
  auto self = shared_from_this();
  while (!Ended() && core_.BacklogEmpty()) co_await accept_ready_.Wait(ex_);
  // Streams still waiting when the session ended are dropped: the end closed them anyway.
  if (Ended()) co_return std::pair{nullptr, err_};
  std::shared_ptr<detail::StreamRecord> rec = core_.PopBacklog();
  std::shared_ptr<Stream> s(rec, &Stream::Of(*rec));
  if (auto ack = core_.Accept(*rec, s->recv_buf_.size(), Clock::now())) {
    OutFrame f;
    f.header = *ack;
    base::Error err = co_await SendWait(f);
    if (err) co_return std::pair{nullptr, err};
  }
  co_return std::pair{std::move(s), base::Error()};
}

asio::awaitable<std::pair<std::shared_ptr<Stream>, base::Error>> Session::Open() {
  auto self = shared_from_this();
  if (Ended()) co_return std::pair{nullptr, MakeError(Errc::kSessionShutdown)};
  Core::Opened opened = core_.Open(Clock::now());
  if (opened.err) co_return std::pair{nullptr, opened.err};
  std::shared_ptr<Stream> s(opened.stream, &Stream::Of(*opened.stream));
  OutFrame f;
  f.header = opened.syn;
  base::Error err = co_await SendWait(f);
  if (err) {
    core_.OpenFailed(*opened.stream);
    co_return std::pair{nullptr, err};
  }
  co_return std::pair{std::move(s), base::Error()};
}

// ---- Sending ----------------------------------------------------------------------------

void Session::ArmWatchdog() {
  const OutFrame* oldest = queue_.OldestWaiter();
  if (watchdog_armed_ || oldest == nullptr || Ended()) return;
  watchdog_armed_ = true;
  watchdog_.expires_at(oldest->deadline);
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->watchdog_armed_ = false;
    self->queue_.ExpireWaiters(Clock::now());
    self->ArmWatchdog();
  });
}

asio::awaitable<base::Error> Session::SendWait(OutFrame& f) {
  if (Ended()) co_return MakeError(Errc::kSessionShutdown);
  queue_.PushWaiting(&f, WriteDeadline());
  WakeSender();
  ArmWatchdog();
  // However this coroutine ends (even destroyed while suspended, when an io_context is torn
  // down), the queue must hold no pointer to the caller's frame afterwards.
  struct Release {
    detail::SendQueue* q;
    OutFrame* f;
    ~Release() { q->Release(f); }
  } release{&queue_, &f};
  while (f.state != OutFrame::State::kDone) {
    if (f.state == OutFrame::State::kQueued && Ended()) {
      co_return MakeError(Errc::kSessionShutdown);
    }
    if (f.expired) {
      // Still queued: the frame may be written later, from storage of its own.
      queue_.Keep(&f);
      co_return MakeError(Errc::kWriteTimeout);
    }
    co_await f.done.Wait(ex_);
  }
  co_return std::move(f.result);
}

asio::awaitable<base::Error> Session::GoAway() {
  auto self = shared_from_this();
  OutFrame f;
  f.header = Encode(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  co_return co_await SendWait(f);
}

bool Session::TrySendNoWait(const HeaderBytes& h) {
  if (Ended() || !queue_.TryPushPooled(h)) return false;
  WakeSender();
  return true;
}

void Session::WakeSender() {
  if (sender_running_ || Ended()) return;
  sender_running_ = true;
  tasks_.Spawn(SendLoop(shared_from_this()));
}

asio::awaitable<base::Error> Session::SendNoWait(HeaderBytes h) {
  auto self = shared_from_this();
  auto deadline = WriteDeadline();
  while (!Ended() && queue_.PoolEmpty()) {
    if (Clock::now() >= deadline) co_return MakeError(Errc::kWriteTimeout);
    co_await queue_.slot_free.Wait(ex_, deadline);
  }
  if (Ended()) co_return MakeError(Errc::kSessionShutdown);
  TrySendNoWait(h);
  co_return base::Error();
}

asio::awaitable<void> Session::SendLoop(Self self) {
  while (true) {
    // The queue's buffers stay for the next batch: they go at the keepalive's round trip
    // (TrimIdle), not at every pause, which would cost allocations per frame.
    if (queue_.Empty()) {
      if (core_.NumStreams() == 0 && !Ended()) {
        sender_running_ = false;
        co_return;
      }
    }
    while (!Ended() && queue_.Empty()) co_await queue_.ready.Wait(ex_);
    if (Ended()) break;
    // The frames' own memory goes to the transport only when it copies the batch before
    // anything else runs: a caller whose write times out takes its bytes with it.
    auto batch = queue_.BuildBatchInPlace();
    if (!transport_->CopiesBatchAtOnce(batch)) batch = queue_.CopyBatch();
    base::IoResult r = co_await transport_->WriteBatch(batch);
    if (!r.err) {
      queue_.FinishBatch(r.n, {}, {});
      continue;
    }
    const bool ended = Ended();
    auto end = queue_.FinishBatch(r.n, r.err, ended ? MakeError(Errc::kSessionShutdown) : r.err);
    if (end.failed && !ended) {
      base::Log((end.in_header ? "[ERR] corvel: Failed to write header: "
                               : "[ERR] corvel: Failed to write body: ") +
                r.err.Message());
    }
    Fail(r.err);
    break;
  }
  queue_.FailAll(MakeError(Errc::kSessionShutdown));
}

// ---- Keepalive --------------------------------------------------------------------------

bool Session::KeepaliveTick(Clock::time_point now, bool ping) {
  if (Ended()) return false;
  if (ping_outstanding_) {
    if (now < ping_deadline_) return false;
    // Still queued or being written: the write did not finish in time; written: no answer.
    const bool written = ping_frame_.state == OutFrame::State::kDone;
    core_.PingTimedOut();  // a late answer is ignored
    base::Log("[ERR] corvel: keepalive failed: " +
              MakeError(written ? Errc::kDeadline : Errc::kWriteTimeout).Message());
    Fail(MakeError(Errc::kKeepaliveTimeout));
    return false;
  }
  // The frame of an answered ping may not be finished by the sender yet: it waits a tick.
  if (!ping || ping_frame_.state == OutFrame::State::kQueued ||
      ping_frame_.state == OutFrame::State::kWriting) {
    return false;
  }
  ping_outstanding_ = true;
  ping_frame_.header = core_.StartPing();
  ping_sent_at_ = now;
  ping_deadline_ = now + opts_.connection_write_timeout;
  queue_.PushOwned(&ping_frame_);
  WakeSender();
  return true;
}

void Session::TrimIdle() {
  if (queue_.Empty()) queue_.TrimAll();
  if (core_.NumStreams() == 0) chunks_.Trim(0);
}

// Growing windows need the round trip before the first streams fill theirs: one ping right
// away. Its answer is taken as every ping answer is (receive.cpp); an answer that never comes
// leaves windows at their maximum, and a dead peer is the keepalive's business.
asio::awaitable<void> Session::MeasureRoundTrip(Self self) {
  OutFrame f;
  f.header = core_.StartPing();
  ping_sent_at_ = Clock::now();
  co_await SendWait(f);
}

}  // namespace tunnel::multiplex
