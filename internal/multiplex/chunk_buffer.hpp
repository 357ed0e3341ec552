// A stream's receive buffer: a FIFO of fixed-size chunks taken from a pool shared by the
// session. An idle stream holds no chunk, and in steady state chunks are recycled instead of
// allocated, so receiving costs no heap allocation per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tunnel::multiplex {

class ChunkPool {
 public:
  static constexpr std::size_t kChunkSize = 16384;
  struct Chunk {
    Chunk* next = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint8_t data[kChunkSize];
  };

  explicit ChunkPool(std::size_t max_free) : max_free_(max_free) {}
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  Chunk* Get();
  void Put(Chunk* c);
  // Frees spare chunks until at most keep are left.
  void Trim(std::size_t keep);

 private:
  Chunk* free_ = nullptr;
  std::size_t free_count_ = 0;
  std::size_t max_free_;
};

class ChunkBuffer {
 public:
  explicit ChunkBuffer(ChunkPool& pool) : pool_(&pool) {}
  ~ChunkBuffer() { Clear(); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room at the tail for at most max bytes (never empty when max > 0); Commit(n) then adds the
  // first n of them. Lets the receiver read the transport straight into the buffer. The room
  // stays valid across Take() calls in between (a reader may drain the buffer while the
  // transport read is pending), so the tail chunk is kept until Commit.
  std::span<std::uint8_t> Prepare(std::size_t max);
  // The same in up to two pieces: the tail chunk's room and, when more is wanted than it holds,
  // a fresh chunk, so that one transport read can take a large frame's payload whole instead of
  // a read per chunk. Fills room and returns how many pieces it used; Commit(n) adds the first n
  // bytes across them (the fresh chunk joins the buffer only when some of it was filled).
  std::size_t Prepare(std::size_t max, std::span<std::span<std::uint8_t>, 2> room);
  void Commit(std::size_t n);

  void Append(std::span<const std::uint8_t> bytes);
  // Moves up to out.size() bytes from the head into out; returns the count.
  std::size_t Take(std::span<std::uint8_t> out);
  // Points views at the buffered bytes from the head on, one run per chunk, as many runs as
  // fit; returns how many were filled. They stay valid until Consume (appending at the tail
  // does not move them). Consume(n) then drops the first n bytes (n at most size()).
  std::size_t Peek(std::span<std::span<const std::uint8_t>> views) const;
  void Consume(std::size_t n);
  void Clear();

 private:
  ChunkPool* pool_;
  ChunkPool::Chunk* head_ = nullptr;
  ChunkPool::Chunk* tail_ = nullptr;
  std::size_t size_ = 0;
  bool prepared_ = false;
  // The fresh chunk of a two-piece Prepare, outside the list until Commit.
  ChunkPool::Chunk* spare_ = nullptr;
};

}  // namespace tunnel::multiplex
