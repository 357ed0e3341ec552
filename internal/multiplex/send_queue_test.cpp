// The send queue on its own: batches in queue order within their limits, the fixed pool, a
// write that fails part way, callers that give up, and write deadlines. No io_context.
#include "internal/multiplex/send_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tunnel::multiplex::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Spans = std::span<const std::span<const std::uint8_t>>;

// The length goes into the header only. The queue sizes a frame by its payload span, so a pooled
// frame built from this is one header-only span whatever len says. As its type is Data, it never
// jumps the queue.
HeaderBytes Hdr(std::uint32_t id, std::uint32_t len = 0) {
  return Encode(FrameType::kData, 0, id, len);
}

Bytes Join(Spans spans) {
  Bytes out;
  for (auto s : spans) out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::size_t Total(Spans spans) {
  std::size_t n = 0;
  for (auto s : spans) n += s.size();
  return n;
}

// A caller's frame with a payload of its own.
struct CallerFrame {
  // The queue links f by address and f.payload views this object's own vector, so the object must
  // stay where it is until the queue has released f.
  CallerFrame(std::uint32_t id, std::size_t size, std::uint8_t fill) : payload(size, fill) {
    f.header = Hdr(id, static_cast<std::uint32_t>(size));
    f.payload = payload;
  }
  Bytes payload;
  OutFrame f;
};

// Acknowledgements, window updates and pings go ahead of other streams' queued data, never of
// their own stream's data nor of any other kind of frame; everything else keeps queue order.
TEST(SendQueueTest, HeaderOnlyFramesPassOtherStreamsData) {
  SendQueue q(100);
  std::vector<std::unique_ptr<CallerFrame>> data;
  auto push_data = [&](std::uint32_t id) {
    // Held by pointer because a growing vector would move the frames while the queue still links
    // to their addresses.
    data.push_back(std::make_unique<CallerFrame>(id, 100, static_cast<std::uint8_t>(id)));
    q.PushWaiting(&data.back()->f, Clock::now() + std::chrono::seconds(10));
  };
  const HeaderBytes fin5 = Encode(FrameType::kWindowUpdate, kFlagFin, 5, 0);
  const HeaderBytes ack11 = Encode(FrameType::kWindowUpdate, kFlagAck, 11, 0);
  const HeaderBytes credit9 = Encode(FrameType::kWindowUpdate, 0, 9, 65536);
  const HeaderBytes ping = Encode(FrameType::kPing, kFlagSyn, 0, 7);
  const HeaderBytes rst7 = Encode(FrameType::kWindowUpdate, kFlagRst, 7, 0);
  push_data(1);
  push_data(3);
  ASSERT_TRUE(q.TryPushPooled(fin5));
  push_data(7);
  push_data(9);
  ASSERT_TRUE(q.TryPushPooled(ack11));    // passes 9 and 7, stops at the FIN
  ASSERT_TRUE(q.TryPushPooled(credit9));  // stream 9's own data stays ahead
  ASSERT_TRUE(q.TryPushPooled(ping));     // behind the credit: not a Data frame
  ASSERT_TRUE(q.TryPushPooled(rst7));     // a reset keeps its place
  std::vector<Header> got;
  Spans batch = q.BuildBatch();
  for (auto span : batch) {
    // Payloads here are 100 bytes long, so a span's size is enough to tell headers from payloads.
    if (span.size() == kHeaderSize) got.push_back(Decode(span.data()));
  }
  std::vector<Header> want = {Decode(Hdr(1, 100)), Decode(Hdr(3, 100)), Decode(fin5),
                              Decode(ack11),       Decode(Hdr(7, 100)), Decode(Hdr(9, 100)),
                              Decode(credit9),     Decode(ping),        Decode(rst7)};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(q.FinishBatch(Total(batch), {}, {}).failed);
  // Finishing a batch marks frames done but leaves them in the list of waiters. Release takes them
  // out before their memory goes.
  for (auto& d : data) q.Release(&d->f);
  EXPECT_TRUE(q.Empty());
}

TEST(SendQueueTest, BatchesKeepQueueOrderWithinTheFrameLimit) {
  SendQueue q(100);
  Bytes want;
  // Seventy frames are six more than one batch holds, and the pool of 100 has room for them all.
  for (std::uint32_t i = 0; i < 70; ++i) {
    const HeaderBytes h = Hdr(i);
    ASSERT_TRUE(q.TryPushPooled(h));
    if (i < SendQueue::kMaxBatch) want.insert(want.end(), h.begin(), h.end());
  }
  Spans first = q.BuildBatch();
  EXPECT_EQ(first.size(), SendQueue::kMaxBatch);  // headers only: one span each
  EXPECT_EQ(Join(first), want);
  EXPECT_FALSE(q.FinishBatch(Total(first), {}, {}).failed);
  Spans second = q.BuildBatch();
  ASSERT_EQ(second.size(), 6u);
  // Ids start at 0, so the first batch ends with stream 63 and the second must begin with 64.
  const HeaderBytes h64 = Hdr(64);
  EXPECT_EQ(Bytes(second[0].begin(), second[0].end()), Bytes(h64.begin(), h64.end()));
  q.FinishBatch(Total(second), {}, {});
  EXPECT_TRUE(q.Empty());
}

TEST(SendQueueTest, BatchesStopAtTheByteLimitButTakeOneOutsizedFrame) {
  SendQueue q(4);
  const auto far = Clock::now() + std::chrono::hours(1);
  // Two of these come to 200 KiB plus headers, under the 256 KiB limit; a third would make over
  // 300 KiB and has to wait.
  CallerFrame a(1, 100 * 1024, 1), b(2, 100 * 1024, 2), c(3, 100 * 1024, 3);
  CallerFrame big(4, SendQueue::kMaxBatchBytes + 1, 4);
  for (CallerFrame* cf : {&a, &b, &c, &big}) q.PushWaiting(&cf->f, far);
  Spans batch = q.BuildBatch();
  EXPECT_EQ(batch.size(), 4u);  // a and b, header and payload each
  q.FinishBatch(Total(batch), {}, {});
  EXPECT_EQ(a.f.state, OutFrame::State::kDone);
  EXPECT_EQ(c.f.state, OutFrame::State::kQueued);
  batch = q.BuildBatch();
  EXPECT_EQ(batch.size(), 2u);  // c alone: big would pass the limit
  q.FinishBatch(Total(batch), {}, {});
  // The byte limit is not checked for the first frame of a batch. Otherwise a frame larger than
  // the limit would stay at the head for good and block everything behind it.
  batch = q.BuildBatch();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].size(), big.payload.size());
  q.FinishBatch(Total(batch), {}, {});
  for (CallerFrame* cf : {&a, &b, &c, &big}) {
    EXPECT_EQ(cf->f.state, OutFrame::State::kDone);
    EXPECT_FALSE(cf->f.result);
    q.Release(&cf->f);
  }
}

TEST(SendQueueTest, PoolFramesComeBackWhenWritten) {
  SendQueue q(2);
  EXPECT_TRUE(q.TryPushPooled(Hdr(1)));
  EXPECT_TRUE(q.TryPushPooled(Hdr(2)));
  EXPECT_TRUE(q.PoolEmpty());
  EXPECT_FALSE(q.TryPushPooled(Hdr(3)));
  Spans batch = q.BuildBatch();
  // A slot is counted from allocation to completion, so taking a frame off the queue does not free
  // it.
  EXPECT_TRUE(q.PoolEmpty());  // still being written
  q.FinishBatch(Total(batch), {}, {});
  EXPECT_FALSE(q.PoolEmpty());
  EXPECT_TRUE(q.TryPushPooled(Hdr(3)));
  // Failing a queued frame goes through the same completion as writing it, so its slot comes back
  // too.
  q.FailAll(base::Error("gone"));
  EXPECT_TRUE(q.Empty());
  // Both slots are free again. These two frames are still queued when the test ends, and the
  // queue's destructor deletes them.
  EXPECT_TRUE(q.TryPushPooled(Hdr(4)));
  EXPECT_TRUE(q.TryPushPooled(Hdr(5)));
}

TEST(SendQueueTest, AWriteThatFailsPartWayFailsTheFramesNotWrittenWhole) {
  struct Case {
    const char* name;
    std::size_t written;  // bytes the transport took before failing
    bool in_header;
  };
  // All three frames have this size, so the second starts at offset frame and its payload at frame
  // + kHeaderSize. A count of exactly frame completes the first and stops at byte 0 of the second,
  // which counts as inside its header.
  const std::size_t frame = kHeaderSize + 10;
  const Case cases[] = {
      {"inside the second header", frame + 5, true},
      {"inside the second payload", frame + kHeaderSize + 3, false},
      {"at the second frame's start", frame, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue q(1);
    const auto far = Clock::now() + std::chrono::hours(1);
    CallerFrame a(1, 10, 1), b(2, 10, 2), d(3, 10, 3);
    for (CallerFrame* cf : {&a, &b, &d}) q.PushWaiting(&cf->f, far);
    q.BuildBatch();
    const base::Error err("write: broken pipe"), fail_with("session shutdown");
    auto end = q.FinishBatch(c.written, err, fail_with);
    EXPECT_TRUE(end.failed);
    // Only the first frame not written whole decides this. In the payload case the third frame's
    // header was not reached either, yet in_header stays false.
    EXPECT_EQ(end.in_header, c.in_header);
    EXPECT_FALSE(a.f.result);
    // Callers get fail_with; the transport's own error only tells FinishBatch that the write
    // failed.
    EXPECT_EQ(b.f.result.Message(), "session shutdown");
    EXPECT_EQ(d.f.result.Message(), "session shutdown");
    for (CallerFrame* cf : {&a, &b, &d}) q.Release(&cf->f);
  }
}

TEST(SendQueueTest, ACallerThatGivesUpLeavesItsBytesQueuedOrInFlight) {
  SendQueue q(1);
  const auto far = Clock::now() + std::chrono::hours(1);
  {
    SCOPED_TRACE("still queued: kept in storage of its own");
    auto cf = std::make_unique<CallerFrame>(1, 5, 7);
    q.PushWaiting(&cf->f, far);
    // Keep must come before Release: it puts a heap copy in the frame's place and marks the
    // original done, so Release finds nothing left to unlink.
    q.Keep(&cf->f);
    q.Release(&cf->f);
    EXPECT_EQ(cf->f.state, OutFrame::State::kDone);
    cf.reset();  // the caller's bytes are gone
    Spans batch = q.BuildBatch();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(Bytes(batch[1].begin(), batch[1].end()), Bytes(5, 7));
    q.FinishBatch(Total(batch), {}, {});
    EXPECT_TRUE(q.Empty());
  }
  {
    SCOPED_TRACE("being written: finished without the caller");
    auto cf = std::make_unique<CallerFrame>(2, 5, 8);
    q.PushWaiting(&cf->f, far);
    Spans batch = q.BuildBatch();
    // Release clears the batch's pointer to the frame but keeps its size, so FinishBatch still
    // counts the offsets correctly.
    q.Release(&cf->f);
    cf.reset();
    // The batch is the queue's own copy, and completing it touches no caller.
    EXPECT_EQ(Bytes(batch[1].begin(), batch[1].end()), Bytes(5, 8));
    EXPECT_FALSE(q.FinishBatch(Total(batch), {}, {}).failed);
  }
  {
    SCOPED_TRACE("still queued, not kept: dropped");
    CallerFrame cf(3, 5, 9);
    q.PushWaiting(&cf.f, far);
    q.Release(&cf.f);
    EXPECT_TRUE(q.Empty());
  }
}

TEST(SendQueueTest, WaitersExpireOldestFirst) {
  SendQueue q(1);
  // The current time is passed to ExpireWaiters, so the test steps around t0 without sleeping.
  const auto t0 = Clock::now() + std::chrono::hours(1);
  CallerFrame a(1, 0, 0), b(2, 0, 0);
  q.PushWaiting(&a.f, t0);
  q.PushWaiting(&b.f, t0 + std::chrono::seconds(1));
  EXPECT_EQ(q.OldestWaiter(), &a.f);
  q.ExpireWaiters(t0 - std::chrono::seconds(1));
  EXPECT_FALSE(a.f.expired);
  // A deadline equal to now has already passed. The scan then stops at b, due one second later.
  q.ExpireWaiters(t0);
  EXPECT_TRUE(a.f.expired);
  EXPECT_FALSE(b.f.expired);
  EXPECT_EQ(q.OldestWaiter(), &b.f);
  q.Release(&b.f);
  EXPECT_EQ(q.OldestWaiter(), nullptr);
  // Expiry took a off the waiters' list but left it in the send queue; this Release is what
  // unlinks it.
  q.Release(&a.f);
  EXPECT_TRUE(q.Empty());
}

}  // namespace
}  // namespace tunnel::multiplex::detail
