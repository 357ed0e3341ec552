#include "internal/multiplex/chunk_buffer.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tunnel::multiplex
