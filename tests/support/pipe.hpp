// An in-memory duplex pair of byte streams on one executor: what one end writes, the other
// reads. Write boundaries are kept, so a scripted peer can take the other side's writes one by
// one (ReadMessage), and reads can be cut short to exercise every split of the bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/byte_stream.hpp"

namespace tunnel::testsupport {

struct PipeOptions {
  // A read returns at most this many bytes (short reads).
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  // Writes wait while this many bytes or more are unread in their direction (back-pressure);
  // one write may overshoot it.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
};

class PipeEnd final : public base::ByteStream {
 public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override;

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  // Both directions: our reads and writes fail with "use of closed network connection", the
  // other end reads the rest and then EOF, and its writes fail.
  boost::asio::awaitable<void> Close() override;

  // Ends only our sending side: the other end reads the rest and then EOF.
  void CloseWrite();
  // The next read (once the buffered bytes are gone) / write fails with err.
  void FailReads(base::Error err);
  void FailWrites(base::Error err);
  // Exactly the bytes of the other end's next write, waiting for it; EOF when it has ended.
  boost::asio::awaitable<std::pair<std::vector<std::uint8_t>, base::Error>> ReadMessage();
  // Unread bytes the other end has written to us.
  std::size_t Buffered() const;
  bool Closed() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(
    boost::asio::any_io_executor ex, PipeOptions opts = {});

}  // namespace tunnel::testsupport
