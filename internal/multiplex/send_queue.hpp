// The session's outgoing frames: the queue the sender takes batches from, the bounded pool for
// frames nobody waits on, and the callers waiting for their frames in deadline order. Plain
// state and wake-ups, no coroutines: the session's tasks do the waiting and the writing.
//
// An idle session keeps next to nothing here: pool frames are allocated when queued and freed
// when written, and the batch's bookkeeping and copy buffer are given back at the keepalive's
// round trip (TrimAll). A server holds tens of thousands of idle sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/async/notifier.hpp"
#include "internal/base/error.hpp"
#include "internal/multiplex/frame.hpp"

namespace tunnel::multiplex::detail {

using base::Clock;

// One frame waiting for the sender. Frames whose caller waits for the write live in the
// caller's coroutine frame; the others come from the pool. Linked into the queue intrusively.
struct OutFrame {
  enum class State : std::uint8_t { kIdle, kQueued, kWriting, kDone };
  enum class Owner : std::uint8_t { kCaller, kPool, kHeap };

  HeaderBytes header{};
  std::span<const std::uint8_t> payload;
  State state = State::kIdle;
  Owner owner = Owner::kCaller;
  base::Error result;
  // A waiting caller: woken when the frame is done, the session ends or the deadline passes
  // (the session's watchdog sets expired).
  base::Notifier done;
  Clock::time_point deadline{};
  bool waiting = false;
  bool expired = false;
  std::vector<std::uint8_t> owned;  // payload copy of a frame whose caller stopped waiting
  OutFrame* prev = nullptr;         // send queue
  OutFrame* next = nullptr;
  OutFrame* wprev = nullptr;  // callers waiting, oldest deadline first
  OutFrame* wnext = nullptr;
};

class SendQueue {
 public:
  // Frames in one batch at most, and bytes copied into one batch unless a single frame is
  // larger.
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxBatchBytes = 256 * 1024;

  // pool_frames: pool frames queued or being written at once, at most.
  explicit SendQueue(std::size_t pool_frames);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  bool Empty() const { return head_ == nullptr; }

  // A caller's frame, which it waits for until deadline (the caller owns f).
  void PushWaiting(OutFrame* f, Clock::time_point deadline);
  // A frame its owner keeps and looks at later (its state, once done) without waiting; the
  // owner keeps it alive as long as the queue.
  void PushOwned(OutFrame* f);
  // A header from the pool; false when the pool is empty.
  bool TryPushPooled(const HeaderBytes& h);
  bool PoolEmpty() const { return pool_out_ >= pool_limit_; }
  // The caller of f gave up (a time-out) but its frame, if still queued, may be written later:
  // it moves to storage of its own and keeps its place.
  void Keep(OutFrame* f);
  // The caller of f stops waiting, however it ended: afterwards the queue holds no pointer to
  // f (a frame being written is finished from the queue's own copy).
  void Release(OutFrame* f);

  // Callers whose deadline has passed are marked expired and woken.
  void ExpireWaiters(Clock::time_point now);
  const OutFrame* OldestWaiter() const { return waiters_head_; }
  // Wakes every waiting caller (the session ended).
  void WakeWaiters();

  // Takes queued frames up to the batch limits (always at least one) and copies their bytes
  // into the queue's own buffer: the transport may hold the bytes past the moment a caller
  // whose write timed out gives up, so it must never point into a caller's memory.
  std::span<const std::span<const std::uint8_t>> BuildBatch();
  // The same batch without the copy: its spans point at the frames' own memory (the callers'
  // payloads and headers), which a caller that gives up takes with it. Only for a transport
  // that copies the whole batch before anything else runs (CopiesBatchAtOnce); otherwise
  // CopyBatch then moves the batch into the queue's own buffer and returns the copy.
  std::span<const std::span<const std::uint8_t>> BuildBatchInPlace();
  std::span<const std::span<const std::uint8_t>> CopyBatch();
  // Completes the batch after n bytes were written. Frames written whole succeed; when err is
  // set the others fail with fail_with. Returns, for a failed write, whether it stopped
  // inside a header (for the log line).
  struct BatchEnd {
    bool failed = false;
    bool in_header = false;
  };
  BatchEnd FinishBatch(std::size_t n, const base::Error& err, const base::Error& fail_with);
  // Gives back the batch's bookkeeping, and its copy buffer unless that is large (a busy
  // session's, kept until TrimAll). Only between batches.
  void Trim();
  // Gives back the copy buffer too, whatever its size. Only between batches.
  void TrimAll();
  // Every frame still queued fails with err.
  void FailAll(const base::Error& err);

  base::Notifier ready;      // a frame was queued
  base::Notifier slot_free;  // a pool frame came back

 private:
  void Enqueue(OutFrame* f);
  void Unlink(OutFrame* f);
  void Complete(OutFrame* f, base::Error err);
  void Abandon(OutFrame* f);
  void RemoveWaiter(OutFrame* f);

  OutFrame* head_ = nullptr;
  OutFrame* tail_ = nullptr;
  OutFrame* waiters_head_ = nullptr;
  OutFrame* waiters_tail_ = nullptr;
  std::size_t pool_limit_;
  std::size_t pool_out_ = 0;  // pool frames allocated (queued or being written)
  // The batch being written, and the copy of its bytes. Sized to the largest batch since the
  // last Trim.
  struct Inflight {
    OutFrame* frame;  // null when its caller stopped waiting
    std::size_t size;
  };
  std::vector<Inflight> inflight_;
  std::size_t inflight_n_ = 0;
  std::vector<std::span<const std::uint8_t>> spans_;
  std::size_t spans_n_ = 0;
  std::size_t batch_bytes_ = 0;
  std::vector<std::uint8_t> buf_;
};

}  // namespace tunnel::multiplex::detail
