/*
 * Queues bytes in a linked list of fixed-size chunks, written at the tail and read from the head,
 * so buffered data never moves between chunks. Prepare exposes room and Commit turns the filled
 * part into data; Append does both around a copy. Take copies bytes out and then calls Consume,
 * which a caller of Peek calls itself, and which returns drained chunks to the pool.
 */
#include "internal/multiplex/chunk_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tunnel::multiplex {

ChunkPool::~ChunkPool() {
  while (free_ != nullptr) {
    Chunk* c = free_;
    free_ = c->next;
    delete c;
  }
}

ChunkPool::Chunk* ChunkPool::Get() {
  Chunk* c = free_;
  if (c != nullptr) {
    free_ = c->next;
    --free_count_;
  } else {
    c = new Chunk;
  }
  // A recycled chunk still carries its old link and offsets; its data bytes are left as they were.
  c->next = nullptr;
  c->begin = c->end = 0;
  return c;
}

void ChunkPool::Trim(std::size_t keep) {
  while (free_count_ > keep) {
    Chunk* c = free_;
    free_ = c->next;
    --free_count_;
    delete c;
  }
}

void ChunkPool::Put(Chunk* c) {
  // At the cap the chunk is freed, so a max_free_ of 0 pools nothing.
  if (free_count_ >= max_free_) {
    delete c;
    return;
  }
  c->next = free_;
  free_ = c;
  ++free_count_;
}

std::span<std::uint8_t> ChunkBuffer::Prepare(std::size_t max) {
  if (tail_ == nullptr || tail_->end == ChunkPool::kChunkSize) {
    ChunkPool::Chunk* c = pool_->Get();
    if (tail_ == nullptr)
      head_ = c;
    else
      tail_->next = c;
    tail_ = c;
  }
  std::size_t room = std::min(max, ChunkPool::kChunkSize - tail_->end);
  prepared_ = true;
  return {tail_->data + tail_->end, room};
}

std::size_t ChunkBuffer::Prepare(std::size_t max, std::span<std::span<std::uint8_t>, 2> room) {
  room[0] = Prepare(max);
  if (room[0].size() == max) return 1;
  // Kept out of the list so a draining reader can't reach it. With 10 bytes in the tail and max
  // 16394, the pieces are 16374 and 20 bytes.
  spare_ = pool_->Get();
  room[1] = {spare_->data, std::min(max - room[0].size(), ChunkPool::kChunkSize)};
  return 2;
}

void ChunkBuffer::Commit(std::size_t n) {
  prepared_ = false;
  // The tail fills first: in that example Commit(16375) puts 16374 bytes here and 1 in the spare.
  const std::size_t first = std::min(n, ChunkPool::kChunkSize - tail_->end);
  tail_->end += first;
  size_ += n;
  if (spare_ == nullptr) return;
  ChunkPool::Chunk* c = std::exchange(spare_, nullptr);
  if (n == first) {
    pool_->Put(c);
    return;
  }
  c->end = n - first;
  tail_->next = c;
  tail_ = c;
}

void ChunkBuffer::Append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = Prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    Commit(room.size());
    bytes = bytes.subspan(room.size());
  }
}

std::size_t ChunkBuffer::Take(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  for (ChunkPool::Chunk* c = head_; c != nullptr && done < out.size(); c = c->next) {
    std::size_t n = std::min(out.size() - done, c->end - c->begin);
    std::memcpy(out.data() + done, c->data + c->begin, n);
    done += n;
  }
  // Chunks are released only now, because the loop above still follows their links.
  Consume(done);
  return done;
}

std::size_t ChunkBuffer::Peek(std::span<std::span<const std::uint8_t>> views) const {
  std::size_t count = 0;
  for (ChunkPool::Chunk* c = head_; c != nullptr && count < views.size(); c = c->next) {
    // A drained tail held for a pending read has no bytes to show.
    if (c->end == c->begin) continue;
    views[count++] = std::span<const std::uint8_t>(c->data + c->begin, c->end - c->begin);
  }
  return count;
}

void ChunkBuffer::Consume(std::size_t n) {
  // Unsigned, so n above size() would wrap.
  size_ -= n;
  while (head_ != nullptr) {
    std::size_t k = std::min(n, head_->end - head_->begin);
    head_->begin += k;
    n -= k;
    // Bytes remain here, which means n is used up.
    if (head_->begin != head_->end) break;
    // A pending transport read is filling this chunk: it must outlive the read.
    if (head_ == tail_ && prepared_) break;
    // Emptied chunks go back at once, so a stream that has been read dry holds none.
    ChunkPool::Chunk* c = head_;
    head_ = c->next;
    if (head_ == nullptr) tail_ = nullptr;
    pool_->Put(c);
  }
}

void ChunkBuffer::Clear() {
  prepared_ = false;
  // The spare is not in the list, so the loop below would miss it.
  if (spare_ != nullptr) pool_->Put(std::exchange(spare_, nullptr));
  while (head_ != nullptr) {
    ChunkPool::Chunk* c = head_;
    head_ = c->next;
    pool_->Put(c);
  }
  tail_ = nullptr;
  size_ = 0;
}

}  // namespace tunnel::multiplex
