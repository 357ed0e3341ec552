// An in-memory duplex pair of byte streams on one executor: what one end writes, the other
// reads. Write boundaries are kept, so a scripted peer can take the other side's writes one by
// one (ReadMessage), and reads can be cut short to exercise every split of the bytes.
// Faults can be injected into one end (the habit of Beast's fail_count), so a test can loop over
// N and drive whatever runs over the pipe through each of its I/O error paths.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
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

// The error a FaultPlan injects unless it names another: "injected fault", of kind
// InjectedFaultKind(), so a test can tell it apart from every error the code makes itself.
base::Error InjectedFault();
std::error_code InjectedFaultKind();

// Faults for one end. Counting is per end: only this end's own operations (each Read, Write,
// WriteBatch or ReadMessage call is one, counted when it starts) and the bytes that cross this
// end (read and written) count; the other end's do not. When the plan triggers, this end
// behaves like a broken connection: the triggering operation and every later one on this end
// fail with `error`, operations already waiting on this end wake and fail with it too, and
// the other end reads what was delivered before the fault and then gets "connection reset",
// as do its writes.
struct FaultPlan {
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  std::size_t fail_op = kNever;    // this 1-based operation fails (0 counts as 1)
  std::size_t cut_after = kNever;  // the stream breaks once this many bytes have crossed
  base::Error error = InjectedFault();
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
  // Replaces any earlier plan; the counts start again from zero.
  void InjectFaults(FaultPlan plan);
  // Whether the plan has fired; a test's loop over N stops at the first N where it has not.
  bool FaultTriggered() const;
  // Operations started on this end since the last InjectFaults.
  std::size_t Operations() const;
  // Closes both directions at once (what Close does, without a coroutine).
  void CloseNow();

  // Exactly the bytes of the other end's next write, waiting for it; EOF when it has ended.
  boost::asio::awaitable<std::pair<std::vector<std::uint8_t>, base::Error>> ReadMessage();
  // Unread bytes the other end has written to us.
  std::size_t Buffered() const;
  bool Closed() const;

 private:
  // Counts the operation; an error when it must fail (now or since an earlier fault).
  base::Error StartOp();
  // How many of want bytes may cross before the cut; triggers the fault at zero.
  std::size_t Allow(std::size_t want);
  void Trigger();

  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(
    boost::asio::any_io_executor ex, PipeOptions opts = {});

}  // namespace tunnel::testsupport
