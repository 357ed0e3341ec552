#include "internal/multiplex/send_queue.hpp"

#include <cstring>

namespace tunnel::multiplex::detail {

SendQueue::SendQueue(std::size_t pool_frames) : pool_limit_(pool_frames) {}

SendQueue::~SendQueue() {
  // Only reached with frames still queued or in flight when the io_context died before the
  // sender finished.
  while (head_ != nullptr) {
    OutFrame* f = head_;
    Unlink(f);
    if (f->owner != OutFrame::Owner::kCaller) delete f;
  }
  for (std::size_t i = 0; i < inflight_n_; ++i) {
    OutFrame* f = inflight_[i].frame;
    if (f != nullptr && f->owner != OutFrame::Owner::kCaller) delete f;
  }
}

namespace {

// Acknowledgements, window updates and pings: header-only frames that other streams' data must
// not hold up. Behind a long queue of Data frames (a thousand busy streams on a slow uplink
// queue one frame each) an acknowledgement would otherwise wait out the write time-out and end
// the whole session. A FIN or RST keeps its place.
bool MayPassData(const OutFrame& f) {
  if (!f.payload.empty()) return false;
  const Header h = Decode(f.header);
  if (h.type == static_cast<std::uint8_t>(FrameType::kPing)) return true;
  return h.type == static_cast<std::uint8_t>(FrameType::kWindowUpdate) &&
         (h.flags & (kFlagFin | kFlagRst)) == 0;
}

}  // namespace

void SendQueue::Enqueue(OutFrame* f) {
  f->state = OutFrame::State::kQueued;
  // Frames go out in the order they were queued, except that a frame that may pass data goes
  // ahead of the Data frames queued since the last frame of any other kind, but never ahead of
  // its own stream's data.
  OutFrame* after = tail_;
  if (after != nullptr && MayPassData(*f)) {
    const std::uint32_t id = Decode(f->header).stream_id;
    while (after != nullptr) {
      const Header h = Decode(after->header);
      if (h.type != static_cast<std::uint8_t>(FrameType::kData) || h.stream_id == id) break;
      after = after->prev;
    }
  }
  f->prev = after;
  f->next = after != nullptr ? after->next : head_;
  if (f->prev != nullptr)
    f->prev->next = f;
  else
    head_ = f;
  if (f->next != nullptr)
    f->next->prev = f;
  else
    tail_ = f;
  ready.NotifyAll();
}

void SendQueue::Unlink(OutFrame* f) {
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

void SendQueue::PushWaiting(OutFrame* f, Clock::time_point deadline) {
  f->owner = OutFrame::Owner::kCaller;
  f->deadline = deadline;
  Enqueue(f);
  // Deadlines grow in queue order, so appending keeps the waiters sorted.
  f->waiting = true;
  f->expired = false;
  f->wnext = nullptr;
  f->wprev = waiters_tail_;
  if (waiters_tail_ != nullptr)
    waiters_tail_->wnext = f;
  else
    waiters_head_ = f;
  waiters_tail_ = f;
}

void SendQueue::PushOwned(OutFrame* f) {
  f->owner = OutFrame::Owner::kCaller;
  f->waiting = false;
  f->expired = false;
  Enqueue(f);
}

bool SendQueue::TryPushPooled(const HeaderBytes& h) {
  if (pool_out_ >= pool_limit_) return false;
  // Allocated per frame: these are rare (resets, window updates, ping answers), and a free
  // list would only keep memory in sessions that have gone quiet.
  auto* f = new OutFrame;
  f->owner = OutFrame::Owner::kPool;
  ++pool_out_;
  f->header = h;
  Enqueue(f);
  return true;
}

void SendQueue::Complete(OutFrame* f, base::Error err) {
  f->state = OutFrame::State::kDone;
  switch (f->owner) {
    case OutFrame::Owner::kCaller:
      f->result = std::move(err);
      f->done.NotifyAll();
      break;
    case OutFrame::Owner::kPool:
      delete f;
      --pool_out_;
      slot_free.NotifyAll();
      break;
    case OutFrame::Owner::kHeap: delete f; break;
  }
}

void SendQueue::Keep(OutFrame* f) {
  if (f->state == OutFrame::State::kQueued) Abandon(f);
}

void SendQueue::Abandon(OutFrame* f) {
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

void SendQueue::Release(OutFrame* f) {
  if (f->state == OutFrame::State::kQueued) {
    Unlink(f);
    f->state = OutFrame::State::kDone;
  } else if (f->state == OutFrame::State::kWriting) {
    // Being written from the queue's own copy: let it finish without the caller.
    for (std::size_t i = 0; i < inflight_n_; ++i) {
      if (inflight_[i].frame == f) inflight_[i].frame = nullptr;
    }
  }
  RemoveWaiter(f);
}

void SendQueue::RemoveWaiter(OutFrame* f) {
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

void SendQueue::ExpireWaiters(Clock::time_point now) {
  // Deadlines grow in queue order, so the expired callers are at the front.
  while (waiters_head_ != nullptr && waiters_head_->deadline <= now) {
    OutFrame* f = waiters_head_;
    RemoveWaiter(f);
    f->expired = true;
    f->done.NotifyAll();
  }
}

void SendQueue::WakeWaiters() {
  for (OutFrame* f = waiters_head_; f != nullptr; f = f->wnext) f->done.NotifyAll();
}

std::span<const std::span<const std::uint8_t>> SendQueue::BuildBatch() {
  BuildBatchInPlace();
  return CopyBatch();
}

std::span<const std::span<const std::uint8_t>> SendQueue::BuildBatchInPlace() {
  std::size_t nf = 0;
  std::size_t bytes = 0;
  for (OutFrame* f = head_; f != nullptr && nf < kMaxBatch; f = f->next, ++nf) {
    std::size_t size = kHeaderSize + f->payload.size();
    if (nf > 0 && bytes + size > kMaxBatchBytes) break;
    bytes += size;
  }
  if (inflight_.size() < nf) inflight_.resize(nf);
  if (spans_.size() < 2 * nf) spans_.resize(2 * nf);
  std::size_t ns = 0;
  for (std::size_t i = 0; i < nf; ++i) {
    OutFrame* f = head_;
    Unlink(f);
    f->state = OutFrame::State::kWriting;
    inflight_[i] = {f, kHeaderSize + f->payload.size()};
    spans_[ns++] = std::span<const std::uint8_t>(f->header.data(), kHeaderSize);
    if (!f->payload.empty()) spans_[ns++] = f->payload;
  }
  inflight_n_ = nf;
  spans_n_ = ns;
  batch_bytes_ = bytes;
  return std::span<const std::span<const std::uint8_t>>(spans_.data(), ns);
}

std::span<const std::span<const std::uint8_t>> SendQueue::CopyBatch() {
  if (buf_.size() < batch_bytes_) {
    buf_.resize(batch_bytes_);
  } else if (buf_.size() > kMaxBatchBytes && batch_bytes_ <= kMaxBatchBytes) {
    buf_.resize(kMaxBatchBytes);  // give back what one outsized frame took
    buf_.shrink_to_fit();
  }
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans_n_; ++i) {
    std::span<const std::uint8_t> from = spans_[i];
    std::memcpy(buf_.data() + pos, from.data(), from.size());
    spans_[i] = std::span<const std::uint8_t>(buf_.data() + pos, from.size());
    pos += from.size();
  }
  return std::span<const std::span<const std::uint8_t>>(spans_.data(), spans_n_);
}

SendQueue::BatchEnd SendQueue::FinishBatch(std::size_t n, const base::Error& err,
                                           const base::Error& fail_with) {
  BatchEnd end;
  std::size_t nf = inflight_n_;
  inflight_n_ = 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < nf; ++i) {
    OutFrame* f = inflight_[i].frame;
    std::size_t size = inflight_[i].size;
    if (!err || offset + size <= n) {
      if (f != nullptr) Complete(f, {});
    } else {
      if (!end.failed) end.in_header = n < offset + kHeaderSize;
      end.failed = true;
      if (f != nullptr) Complete(f, fail_with);
    }
    offset += size;
  }
  return end;
}

namespace {

// A copy buffer up to this size is given back whenever the sender runs dry: small enough that
// taking it again costs little, and all an idle session's pings need. Larger ones belong to
// busy sessions and go at TrimAll, which the keepalive calls.
constexpr std::size_t kKeepCopyBuffer = 16 * 1024;

template <class T>
void Free(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

void SendQueue::Trim() {
  if (inflight_n_ != 0) return;
  Free(inflight_);
  Free(spans_);
  if (buf_.capacity() <= kKeepCopyBuffer) Free(buf_);
}

void SendQueue::TrimAll() {
  Trim();
  if (inflight_n_ == 0) Free(buf_);
}

void SendQueue::FailAll(const base::Error& err) {
  while (head_ != nullptr) {
    OutFrame* f = head_;
    Unlink(f);
    Complete(f, err);
  }
}

}  // namespace tunnel::multiplex::detail
