/*
 * Moves bytes between two ends through shared state: one Direction for each way, where an end
 * appends to its own and takes from the other's. Reads and writes are coroutines that test
 * conditions in a loop, park on an Event when they cannot proceed, and test again when woken. The
 * order of those tests decides which outcome wins. An operation first passes StartOp and its bytes
 * pass Allow, which is where a FaultPlan breaks the connection. The state has no lock, so the two
 * ends must not run concurrently.
 */
#include "tests/support/pipe.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "internal/base/async/notifier.hpp"

namespace tunnel::testsupport {

namespace asio = boost::asio;

namespace {

class FaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.testsupport.fault"; }
  std::string message(int) const override { return "injected fault"; }
};

// Error categories compare by address, so the codes must share this one instance.
const std::error_category& FaultCategoryInstance() {
  static const FaultCategory category;
  return category;
}

// Wakes every waiting coroutine; waiters re-check their condition in a loop. The
// multiplexer's notifier parks waiters without timers, so the pipe adds no reactor work of
// its own to what tests and benchmarks measure.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> Wait() { co_await notifier_.Wait(ex_); }
  void Notify() { notifier_.NotifyAll(); }

 private:
  asio::any_io_executor ex_;
  base::Notifier notifier_;
};

// Bytes in one direction, with the length of each write still unread.
struct Direction {
  explicit Direction(asio::any_io_executor ex) : readable(ex), writable(ex) {}
  std::vector<std::uint8_t> bytes;
  std::size_t head = 0;
  std::vector<std::size_t> writes;  // lengths of the unread writes, oldest at writes_head
  std::size_t writes_head = 0;
  bool eof = false;          // the writer has ended
  bool reader_gone = false;  // the reader closed; writes fail
  base::Error read_err;      // injected
  base::Error reset;         // a fault broke the connection: after the bytes, this error
  Event readable;
  Event writable;

  std::size_t Size() const { return bytes.size() - head; }
  // Consumed bytes are dropped only once they make up half the buffer, which keeps the cost of
  // moving the rest low: with 10 bytes and head at 6, the first 6 go and 4 move down. An empty
  // write leaves no entry, so ReadMessage does not see it.
  void Append(std::span<const std::uint8_t> b) {
    if (b.empty()) return;
    if (head > 0 && head >= bytes.size() / 2) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
    if (writes_head > 0 && writes_head >= writes.size() / 2) {
      writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(writes_head));
      writes_head = 0;
    }
    writes.push_back(b.size());
  }
  // The unread lengths in writes add up to Size(), which keeps the loop inside the vector. With
  // writes of 5 and 3, taking 6 uses up the first and leaves 2 of the second.
  std::size_t Take(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), Size());
    std::memcpy(out.data(), bytes.data() + head, n);
    head += n;
    std::size_t left = n;
    while (left > 0) {
      std::size_t& w = writes[writes_head];
      std::size_t k = std::min(left, w);
      w -= k;
      left -= k;
      if (w == 0) ++writes_head;
    }
    if (head == bytes.size()) {
      bytes.clear();
      head = 0;
      writes.clear();
      writes_head = 0;
    }
    return n;
  }
};

}  // namespace

std::error_code InjectedFaultKind() {
  return {1, FaultCategoryInstance()};
}

base::Error InjectedFault() {
  return base::Error::FromCode(InjectedFaultKind());
}

struct PipeEnd::Shared {
  Shared(asio::any_io_executor ex, PipeOptions o) : opts(o), dir{Direction(ex), Direction(ex)} {}
  struct Fault {
    FaultPlan plan;
    bool triggered = false;
    std::size_t ops = 0;
    std::size_t bytes = 0;
  };
  PipeOptions opts;
  Direction dir[2];  // dir[i]: bytes written by end i, read by end 1 - i
  bool closed[2] = {false, false};
  base::Error write_err[2];
  Fault fault[2];

  void WakeAll() {
    for (Direction& d : dir) {
      d.readable.Notify();
      d.writable.Notify();
    }
  }
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(asio::any_io_executor ex,
                                                                       PipeOptions opts) {
  auto shared = std::make_shared<PipeEnd::Shared>(ex, opts);
  return {std::make_shared<PipeEnd>(shared, 0), std::make_shared<PipeEnd>(shared, 1)};
}

// Dropping an end does not close it: the other end sees EOF only after Close, CloseNow or
// CloseWrite.
PipeEnd::~PipeEnd() = default;

void PipeEnd::InjectFaults(FaultPlan plan) {
  // Assigned in place, so a coroutine already waiting keeps a valid reference to the fault.
  shared_->fault[side_] = Shared::Fault{std::move(plan)};
}

bool PipeEnd::FaultTriggered() const {
  return shared_->fault[side_].triggered;
}

std::size_t PipeEnd::Operations() const {
  return shared_->fault[side_].ops;
}

void PipeEnd::Trigger() {
  auto& f = shared_->fault[side_];
  if (f.triggered) return;
  f.triggered = true;
  base::Error reset =
      base::Error::FromCode(boost::system::error_code(asio::error::connection_reset));
  // Both directions get it, since the other end reads from one and writes to the other. This end
  // tests triggered first and so reports the plan's error instead.
  for (Direction& d : shared_->dir) d.reset = reset;
  shared_->WakeAll();
}

base::Error PipeEnd::StartOp() {
  auto& f = shared_->fault[side_];
  ++f.ops;
  if (!f.triggered && f.plan.fail_op != FaultPlan::kNever &&
      f.ops >= std::max<std::size_t>(f.plan.fail_op, 1)) {
    Trigger();
  }
  return f.triggered ? f.plan.error : base::Error();
}

std::size_t PipeEnd::Allow(std::size_t want) {
  auto& f = shared_->fault[side_];
  if (f.plan.cut_after == FaultPlan::kNever) return want;
  // With cut_after 10, 7 bytes across and 5 wanted, 3 may pass and the fault triggers. Had 3 been
  // wanted, the count would reach 10 without a fault, and the next non-empty request would trigger
  // it.
  std::size_t n = std::min(want, f.plan.cut_after - std::min(f.bytes, f.plan.cut_after));
  f.bytes += n;
  if (n < want) Trigger();
  return n;
}

asio::awaitable<base::IoResult> PipeEnd::Read(std::span<std::uint8_t> buf) {
  // Keeps the state alive across waits, so the references into it remain valid.
  auto keep = shared_;
  Direction& in = keep->dir[1 - side_];
  auto& fault = keep->fault[side_];
  if (auto err = StartOp()) co_return base::IoResult{0, err};
  while (true) {
    if (fault.triggered) co_return base::IoResult{0, fault.plan.error};
    if (keep->closed[side_]) co_return base::IoResult{0, base::ErrClosed()};
    // Buffered bytes come before the injected error, the reset and EOF, so what was delivered
    // earlier is still read.
    if (in.Size() > 0) {
      if (buf.empty()) co_return base::IoResult{};
      std::size_t n = Allow(std::min({buf.size(), keep->opts.max_read, in.Size()}));
      if (n == 0) co_return base::IoResult{0, fault.plan.error};
      n = in.Take(buf.first(n));
      in.writable.Notify();
      co_return base::IoResult{n, {}};
    }
    // Handed out once: the exchange clears it for later reads.
    if (in.read_err) co_return base::IoResult{0, std::exchange(in.read_err, {})};
    if (in.reset) co_return base::IoResult{0, in.reset};
    if (in.eof) co_return base::IoResult{0, base::Eof()};
    co_await in.readable.Wait();
  }
}

asio::awaitable<base::IoResult> PipeEnd::Write(std::span<const std::uint8_t> buf) {
  std::span<const std::uint8_t> one[1] = {buf};
  co_return co_await WriteBatch(one);
}

asio::awaitable<base::IoResult> PipeEnd::WriteBatch(
    std::span<const std::span<const std::uint8_t>> bufs) {
  auto keep = shared_;
  Direction& out = keep->dir[side_];
  auto& fault = keep->fault[side_];
  if (auto err = StartOp()) co_return base::IoResult{0, err};
  while (true) {
    if (fault.triggered) co_return base::IoResult{0, fault.plan.error};
    if (keep->closed[side_]) co_return base::IoResult{0, base::ErrClosed()};
    if (keep->write_err[side_])
      co_return base::IoResult{0, std::exchange(keep->write_err[side_], {})};
    if (out.reset) co_return base::IoResult{0, out.reset};
    if (out.reader_gone || out.eof) {
      co_return base::IoResult{0, base::Error("io: read/write on closed pipe")};
    }
    // Space is tested once for the whole batch: with capacity 10 and 9 unread, 100 bytes still go
    // in together, and the next write waits until fewer than 10 are left.
    if (out.Size() < keep->opts.capacity) break;
    co_await out.writable.Wait();
  }
  std::size_t total = 0;
  base::Error err;
  for (auto b : bufs) {
    // Each non-empty buffer becomes a write of its own, so a batch of 2 and 3 bytes reads as two
    // messages. A cut may have set reset by now, but the part that passed is still appended and
    // read first.
    std::size_t n = Allow(b.size());
    out.Append(b.first(n));
    total += n;
    if (n < b.size()) {
      err = fault.plan.error;
      break;
    }
  }
  out.readable.Notify();
  co_return base::IoResult{total, err};
}

asio::awaitable<void> PipeEnd::Close() {
  CloseNow();
  co_return;
}

// A second call does nothing. Waiters on both ends are woken, as reads and writes on either side
// may now have to end.
void PipeEnd::CloseNow() {
  if (shared_->closed[side_]) return;
  shared_->closed[side_] = true;
  Direction& out = shared_->dir[side_];
  Direction& in = shared_->dir[1 - side_];
  out.eof = true;
  in.reader_gone = true;
  shared_->WakeAll();
}

void PipeEnd::CloseWrite() {
  Direction& out = shared_->dir[side_];
  out.eof = true;
  out.readable.Notify();
}

void PipeEnd::FailReads(base::Error err) {
  Direction& in = shared_->dir[1 - side_];
  in.read_err = std::move(err);
  in.readable.Notify();
}

void PipeEnd::FailWrites(base::Error err) {
  shared_->write_err[side_] = std::move(err);
  // Our parked writer waits on the outgoing direction. Unlike a read error, this one does not wait
  // for buffered bytes to drain.
  shared_->dir[side_].writable.Notify();
}

asio::awaitable<std::pair<std::vector<std::uint8_t>, base::Error>> PipeEnd::ReadMessage() {
  auto keep = shared_;
  Direction& in = keep->dir[1 - side_];
  auto& fault = keep->fault[side_];
  using Result = std::pair<std::vector<std::uint8_t>, base::Error>;
  if (auto err = StartOp()) co_return Result{{}, err};
  while (true) {
    if (fault.triggered) co_return Result{{}, fault.plan.error};
    if (keep->closed[side_]) co_return Result{{}, base::ErrClosed()};
    if (in.Size() > 0) {
      // Sized to what is left of the oldest write: after a Read took 2 of 5 bytes, this is 3.
      // max_read does not apply here.
      std::vector<std::uint8_t> msg(in.writes[in.writes_head]);
      // A message cut short by a fault is not handed out at all: the peer sees the break.
      if (Allow(msg.size()) < msg.size()) co_return Result{{}, fault.plan.error};
      in.Take(msg);
      in.writable.Notify();
      co_return Result{std::move(msg), base::Error()};
    }
    if (in.reset) co_return Result{{}, in.reset};
    if (in.eof) co_return Result{{}, base::Eof()};
    co_await in.readable.Wait();
  }
}

std::size_t PipeEnd::Buffered() const {
  return shared_->dir[1 - side_].Size();
}
bool PipeEnd::Closed() const {
  return shared_->closed[side_];
}

}  // namespace tunnel::testsupport
