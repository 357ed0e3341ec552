#include "tests/support/pipe.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "internal/base/async/notifier.hpp"

namespace tunnel::testsupport {

namespace asio = boost::asio;

namespace {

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
  Event readable;
  Event writable;

  std::size_t Size() const { return bytes.size() - head; }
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

struct PipeEnd::Shared {
  Shared(asio::any_io_executor ex, PipeOptions o) : opts(o), dir{Direction(ex), Direction(ex)} {}
  PipeOptions opts;
  Direction dir[2];  // dir[i]: bytes written by end i, read by end 1 - i
  bool closed[2] = {false, false};
  base::Error write_err[2];
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(asio::any_io_executor ex,
                                                                       PipeOptions opts) {
  auto shared = std::make_shared<PipeEnd::Shared>(ex, opts);
  return {std::make_shared<PipeEnd>(shared, 0), std::make_shared<PipeEnd>(shared, 1)};
}

PipeEnd::~PipeEnd() = default;

asio::awaitable<base::IoResult> PipeEnd::Read(std::span<std::uint8_t> buf) {
  auto keep = shared_;
  Direction& in = keep->dir[1 - side_];
  while (true) {
    if (keep->closed[side_]) co_return base::IoResult{0, base::ErrClosed()};
    if (in.Size() > 0) {
      if (buf.empty()) co_return base::IoResult{};
      std::size_t n = in.Take(buf.first(std::min(buf.size(), keep->opts.max_read)));
      in.writable.Notify();
      co_return base::IoResult{n, {}};
    }
    if (in.read_err) co_return base::IoResult{0, std::exchange(in.read_err, {})};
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
  while (true) {
    if (keep->closed[side_]) co_return base::IoResult{0, base::ErrClosed()};
    if (keep->write_err[side_])
      co_return base::IoResult{0, std::exchange(keep->write_err[side_], {})};
    if (out.reader_gone || out.eof) {
      co_return base::IoResult{0, base::Error("io: read/write on closed pipe")};
    }
    if (out.Size() < keep->opts.capacity) break;
    co_await out.writable.Wait();
  }
  std::size_t total = 0;
  for (auto b : bufs) {
    out.Append(b);
    total += b.size();
  }
  out.readable.Notify();
  co_return base::IoResult{total, {}};
}

asio::awaitable<void> PipeEnd::Close() {
  if (shared_->closed[side_]) co_return;
  shared_->closed[side_] = true;
  Direction& out = shared_->dir[side_];
  Direction& in = shared_->dir[1 - side_];
  out.eof = true;
  in.reader_gone = true;
  for (Direction* d : {&out, &in}) {
    d->readable.Notify();
    d->writable.Notify();
  }
  co_return;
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
  shared_->dir[side_].writable.Notify();
}

asio::awaitable<std::pair<std::vector<std::uint8_t>, base::Error>> PipeEnd::ReadMessage() {
  auto keep = shared_;
  Direction& in = keep->dir[1 - side_];
  while (true) {
    if (keep->closed[side_]) co_return std::pair{std::vector<std::uint8_t>{}, base::ErrClosed()};
    if (in.Size() > 0) {
      std::vector<std::uint8_t> msg(in.writes[in.writes_head]);
      in.Take(msg);
      in.writable.Notify();
      co_return std::pair{std::move(msg), base::Error()};
    }
    if (in.eof) co_return std::pair{std::vector<std::uint8_t>{}, base::Eof()};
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
