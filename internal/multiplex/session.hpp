// The stream multiplexer: many ordered byte streams over one byte stream (the control
// connection's view in the agent, an in-memory pipe in tests). Session owns the receiving,
// sending and keepalive tasks, the stream table and the accept backlog; Stream is one
// multiplexed stream with its windows and receive buffer.
//
// Threading invariant: a session, its streams and every task they start run on one executor
// of a single-threaded io_context. State is only touched between two co_awaits, so nothing
// here takes a lock; never call into a session from another thread.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/multiplex/chunk_buffer.hpp"
#include "internal/multiplex/errors.hpp"
#include "internal/multiplex/frame.hpp"
#include "internal/base/async/notifier.hpp"

namespace tunnel::multiplex {

namespace asio = boost::asio;
using base::Clock;
using base::Notifier;

// Both windows of every stream start here; a Window Update that carries SYN adds to it.
inline constexpr std::uint32_t kInitialStreamWindow = 262144;

struct Options {
  std::size_t accept_backlog = 256;
  bool enable_keepalive = true;
  std::chrono::milliseconds keepalive_interval{30000};
  // Limit for a frame to be handed on and written; also how long a keepalive ping waits for
  // its answer.
  std::chrono::milliseconds connection_write_timeout{10000};
  std::uint32_t max_stream_window = kInitialStreamWindow;
  // How long a stream closed on our side waits for the peer's FIN before it is reset.
  std::chrono::milliseconds stream_close_timeout{300000};
};

// Numbered as the "unexpected FIN flag in state %d" line prints them.
enum class StreamState : int {
  kInit = 0,
  kSynSent = 1,
  kSynReceived = 2,
  kEstablished = 3,
  kLocalClose = 4,
  kRemoteClose = 5,
  kClosed = 6,
  kReset = 7,
};

class Session;

namespace detail {
// One frame waiting for the sender. Frames whose caller waits for the write live in the
// caller's coroutine frame; the others come from a fixed pool in the session, so queuing a
// frame never allocates. Linked into the send queue intrusively.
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
  Notifier done;
  Clock::time_point deadline{};
  bool waiting = false;
  bool expired = false;
  std::vector<std::uint8_t> owned;  // payload copy of a frame whose caller stopped waiting
  OutFrame* prev = nullptr;         // send queue
  OutFrame* next = nullptr;
  OutFrame* wprev = nullptr;  // callers waiting, oldest deadline first
  OutFrame* wnext = nullptr;
};
}  // namespace detail

class Stream final : public base::ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  ~Stream() override;

  std::uint32_t ID() const { return id_; }
  StreamState State() const { return state_; }

  // Buffered bytes (at most buf.size()); base::Eof() once the peer has ended its side or the
  // session has ended and nothing is left; "connection reset" once reset, even with bytes
  // still buffered. Returns window to the peer once half the maximum window has been read.
  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  // All of buf as Data frames within the send window, waiting for window without limit.
  // Fails with "stream closed" after our close, "connection reset" after the peer's reset.
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  // Half-closes our side (FIN). Never fails; a second close sends nothing.
  boost::asio::awaitable<void> Close() override;

 private:
  friend class Session;
  Stream(std::shared_ptr<Session> session, std::uint32_t id, StreamState state);

  void Wake();
  void StartCloseTimer();
  void StopCloseTimer();
  void OnSessionEnd();
  // The increment rule: returns read credit to the peer once it reaches half the maximum
  // window, or always when flags are given (the acceptance).
  boost::asio::awaitable<base::Error> SendIncrement(std::uint16_t flags);
  boost::asio::awaitable<void> CloseTimer();

  // Declared first: the receive buffer returns its chunks to the session's pool.
  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  StreamState state_;
  std::uint32_t recv_window_ = kInitialStreamWindow;
  std::uint32_t send_window_ = kInitialStreamWindow;
  // Set while the receiver is storing a Data frame's payload: a FIN on that frame must not
  // end reads before the payload is in the buffer.
  bool receiving_payload_ = false;
  // We opened this stream and its acknowledgement has not come yet.
  bool syn_inflight_ = false;
  bool write_busy_ = false;
  bool close_timer_running_ = false;
  ChunkBuffer recv_buf_;
  Notifier readable_;    // data, state change or session end
  Notifier writable_;    // window, state change or session end
  Notifier write_turn_;  // one write finishes before the next starts
  boost::asio::steady_timer close_timer_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Executor = boost::asio::any_io_executor;

  // Fail only for invalid options. Start the receiving, sending and keepalive tasks; send
  // nothing. The client accepts the peer's streams; the server opens even-numbered ones.
  static std::pair<std::shared_ptr<Session>, base::Error> Client(
      Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts = {});
  static std::pair<std::shared_ptr<Session>, base::Error> Server(
      Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts = {});

  ~Session();

  // The next stream the peer opened, in SYN order, acknowledged; or the session error once the
  // session has ended.
  boost::asio::awaitable<std::pair<std::shared_ptr<Stream>, base::Error>> Accept();
  // Opens a stream (a Window Update with SYN) and returns it once that frame is written.
  boost::asio::awaitable<std::pair<std::shared_ptr<Stream>, base::Error>> Open();

  bool IsClosed() const { return ended_; }
  // The first error that ended the session; empty while it runs.
  base::Error Err() const { return err_; }
  // Until the session has ended and its tasks have stopped.
  boost::asio::awaitable<void> Wait();
  // Ends the session as a failure of ours would ("session shutdown"); sends nothing.
  void Close();

  std::size_t NumStreams() const { return streams_.size(); }

 private:
  friend class Stream;
  using OutFrame = detail::OutFrame;
  struct Private {};

 public:
  Session(Private, Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts,
          bool client);

 private:
  static std::pair<std::shared_ptr<Session>, base::Error> Create(
      Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts, bool client);
  void StartTasks();
  void Fail(base::Error err);
  boost::asio::awaitable<void> Finish();

  // Sending.
  boost::asio::awaitable<base::Error> SendWait(OutFrame& f);
  boost::asio::awaitable<base::Error> SendNoWait(HeaderBytes h);
  bool TrySendNoWait(const HeaderBytes& h);
  void Enqueue(OutFrame* f);
  void Unlink(OutFrame* f);
  void Complete(OutFrame* f, base::Error err);
  void Abandon(OutFrame* f);
  void AddWaiter(OutFrame* f);
  void RemoveWaiter(OutFrame* f);
  void ArmWatchdog();
  boost::asio::awaitable<void> SendLoop();

  // Receiving.
  boost::asio::awaitable<void> RecvLoop();
  boost::asio::awaitable<base::Error> RecvFrames();
  boost::asio::awaitable<base::Error> ReadHeader(Header& h);
  boost::asio::awaitable<base::Error> Fill(std::size_t want);
  boost::asio::awaitable<base::Error> HandleStreamFrame(const Header& h);
  boost::asio::awaitable<base::Error> IncomingStream(std::uint32_t id);
  base::Error ApplyFlags(Stream& s, std::uint16_t flags, bool& woke);
  boost::asio::awaitable<base::Error> ReadPayload(Stream& s, std::uint32_t length);
  boost::asio::awaitable<base::Error> Discard(std::uint32_t length);
  boost::asio::awaitable<void> HandlePing(const Header& h);
  boost::asio::awaitable<void> PingReply(std::uint32_t value);
  base::Error HandleGoAway(const Header& h);
  boost::asio::awaitable<void> SendGoAway();

  boost::asio::awaitable<void> KeepaliveLoop();

  void RemoveStream(const Stream& s);
  Clock::time_point WriteDeadline() const { return Clock::now() + opts_.connection_write_timeout; }

  Executor ex_;
  std::shared_ptr<base::ByteStream> transport_;
  Options opts_;
  bool client_;
  std::uint32_t next_stream_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> backlog_;
  Notifier accept_ready_;
  ChunkPool chunks_;

  // Send queue, oldest first, and the pool for frames nobody waits on.
  OutFrame* head_ = nullptr;
  OutFrame* tail_ = nullptr;
  Notifier send_ready_;
  // The batch being written, and the sender's copy of its bytes.
  static constexpr std::size_t kMaxBatch = 64;
  std::array<OutFrame*, kMaxBatch> inflight_{};
  std::array<std::size_t, kMaxBatch> inflight_size_{};
  std::size_t inflight_n_ = 0;
  std::vector<std::uint8_t> sbuf_;
  // Callers waiting for their frames, in deadline order, and one timer for all their write
  // deadlines: it is armed for the oldest and, when it fires, re-armed for whatever is oldest
  // then, so steady traffic costs one timer event per write time-out period, not per frame.
  OutFrame* waiters_head_ = nullptr;
  OutFrame* waiters_tail_ = nullptr;
  boost::asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  std::vector<OutFrame> pool_;
  std::vector<OutFrame*> free_;
  Notifier slot_free_;
  std::size_t ping_tasks_ = 0;
  Notifier ping_task_done_;

  // Receiving buffer for headers; payloads go straight into the streams' buffers when large.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  base::Error pending_read_err_;

  // Keepalive.
  std::uint32_t ping_counter_ = 0;
  std::optional<std::uint32_t> ping_awaiting_;
  bool ping_answered_ = false;
  Notifier ping_answer_;

  // The end.
  bool ended_ = false;
  base::Error err_;
  Notifier ended_event_;
  bool recv_done_ = false;
  bool send_done_ = false;
  bool keepalive_done_ = true;
  bool finished_ = false;
  Notifier task_done_;
};

}  // namespace tunnel::multiplex
