#include "internal/multiplex/chunk_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tunnel::multiplex {
namespace {

std::vector<std::uint8_t> TakeAll(ChunkBuffer& b) {
  std::vector<std::uint8_t> out(b.size());
  EXPECT_EQ(b.Take(out), out.size());
  return out;
}

TEST(ChunkBufferTest, KeepsOrderAcrossChunks) {
  ChunkPool pool(2);
  ChunkBuffer b(pool);
  std::vector<std::uint8_t> in(3 * ChunkPool::kChunkSize + 5);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 31);
  b.Append(std::span(in).first(100));
  b.Append(std::span(in).subspan(100));
  std::vector<std::uint8_t> head(7);
  EXPECT_EQ(b.Take(head), 7u);
  auto rest = TakeAll(b);
  rest.insert(rest.begin(), head.begin(), head.end());
  EXPECT_EQ(rest, in);
  EXPECT_TRUE(b.empty());
}

// The receiver reads the transport straight into prepared room; a reader that drains the
// buffer while that read is pending must not take the room away.
TEST(ChunkBufferTest, PreparedRoomSurvivesADrainingReader) {
  ChunkPool pool(4);
  ChunkBuffer b(pool);
  const std::uint8_t first[] = {1, 2, 3};
  b.Append(first);
  auto room = b.Prepare(10);
  ASSERT_EQ(room.size(), 10u);
  EXPECT_EQ(TakeAll(b), (std::vector<std::uint8_t>{1, 2, 3}));
  // Another buffer of the same pool must not be handed the prepared chunk.
  ChunkBuffer other(pool);
  auto other_room = other.Prepare(10);
  EXPECT_NE(other_room.data(), room.data());
  std::memset(other_room.data(), 0xee, other_room.size());
  other.Commit(other_room.size());
  const std::uint8_t second[] = {4, 5};
  std::memcpy(room.data(), second, 2);
  b.Commit(2);
  EXPECT_EQ(TakeAll(b), (std::vector<std::uint8_t>{4, 5}));
}

// Forwarding writes the buffer out in place: the runs Peek shows, consumed in steps that fall
// before, on and after chunk boundaries, give back every byte once and in order, while the
// receiver keeps appending at the tail.
TEST(ChunkBufferTest, PeekAndConsumeGiveEveryByteOnceAcrossChunkBoundaries) {
  constexpr std::size_t kC = ChunkPool::kChunkSize;
  struct Case {
    const char* name;
    std::size_t max_runs;  // runs Peek may fill
    std::size_t step;      // bytes consumed at most per step (0: all that was peeked)
  };
  const Case cases[] = {
      {"one run, all of it", 1, 0}, {"four runs, all of them", 4, 0},
      {"one byte at a time", 2, 1}, {"just short of a chunk", 3, kC - 1},
      {"exactly a chunk", 4, kC},   {"a chunk and one byte", 4, kC + 1},
      {"odd steps", 4, 4099},
  };
  std::vector<std::uint8_t> in(3 * kC + 77);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPool pool(8);
    ChunkBuffer b(pool);
    std::vector<std::uint8_t> out;
    std::size_t appended = 0;
    // Appends in uneven pieces between the reads, as frames arrive.
    auto feed = [&] {
      std::size_t n = std::min<std::size_t>(in.size() - appended, 5000);
      b.Append(std::span(in).subspan(appended, n));
      appended += n;
    };
    feed();
    while (!b.empty()) {
      std::vector<std::span<const std::uint8_t>> runs(c.max_runs);
      std::size_t count = b.Peek(runs);
      ASSERT_GT(count, 0u);
      ASSERT_LE(count, c.max_runs);
      std::size_t peeked = 0;
      for (std::size_t i = 0; i < count; ++i) peeked += runs[i].size();
      ASSERT_LE(peeked, b.size());
      feed();  // appending must not move what was peeked
      std::size_t take = c.step == 0 ? peeked : std::min(peeked, c.step);
      for (std::size_t i = 0, left = take; left > 0; ++i) {
        std::size_t n = std::min(left, runs[i].size());
        out.insert(out.end(), runs[i].begin(), runs[i].begin() + static_cast<long>(n));
        left -= n;
      }
      const std::size_t before = b.size();
      b.Consume(take);
      EXPECT_EQ(b.size(), before - take);
    }
    EXPECT_EQ(appended, in.size());
    EXPECT_EQ(out, in);
  }
}

// A pending transport read into prepared room survives a reader that consumes in place too.
TEST(ChunkBufferTest, PreparedRoomSurvivesConsumingInPlace) {
  ChunkPool pool(4);
  ChunkBuffer b(pool);
  const std::uint8_t first[] = {1, 2, 3};
  b.Append(first);
  auto room = b.Prepare(10);
  std::span<const std::uint8_t> runs[2];
  ASSERT_EQ(b.Peek(runs), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(runs[0].begin(), runs[0].end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  b.Consume(3);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.Peek(runs), 0u);
  ChunkBuffer other(pool);
  EXPECT_NE(other.Prepare(10).data(), room.data());
  const std::uint8_t second[] = {4, 5};
  std::memcpy(room.data(), second, 2);
  b.Commit(2);
  EXPECT_EQ(TakeAll(b), (std::vector<std::uint8_t>{4, 5}));
}

// A large frame's payload is read in one call across the tail chunk's room and a fresh chunk;
// what the read filled, in either piece or both, comes out once and in order, and a reader
// draining the buffer meanwhile takes neither piece away.
TEST(ChunkBufferTest, TwoPieceRoomTakesWhatTheReadFilled) {
  constexpr std::size_t kC = ChunkPool::kChunkSize;
  for (std::size_t filled : {std::size_t{1}, kC - 10, kC - 9, kC + 10}) {
    SCOPED_TRACE(filled);
    ChunkPool pool(4);
    ChunkBuffer b(pool);
    std::vector<std::uint8_t> first(10, 7);
    b.Append(first);
    std::array<std::span<std::uint8_t>, 2> room;
    ASSERT_EQ(b.Prepare(kC + 10, room), 2u);
    EXPECT_EQ(room[0].size(), kC - 10);
    EXPECT_EQ(room[1].size(), 20u);
    EXPECT_EQ(TakeAll(b), first);
    std::vector<std::uint8_t> in(filled);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const std::size_t head = std::min(filled, room[0].size());
    std::memcpy(room[0].data(), in.data(), head);
    std::memcpy(room[1].data(), in.data() + head, filled - head);
    b.Commit(filled);
    const std::uint8_t more[] = {9, 8};
    b.Append(more);
    in.insert(in.end(), std::begin(more), std::end(more));
    EXPECT_EQ(TakeAll(b), in);
  }
}

}  // namespace
}  // namespace tunnel::multiplex
