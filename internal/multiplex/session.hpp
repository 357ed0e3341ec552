// The stream multiplexer: many ordered byte streams over one byte stream (the control
// connection's view in the agent, an in-memory pipe in tests). Session is the shell around the
// protocol core (protocol.hpp) and the send queue (send_queue.hpp): its receiving, sending and
// keepalive tasks carry out what the core decides. Stream is one multiplexed stream with its
// receive buffer and wake-ups.
//
// Threading invariant: a session, its streams and every task they start run on one executor
// of a single-threaded io_context. State is only touched between two co_awaits, so nothing
// here takes a lock; never call into a session from another thread.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/async/event.hpp"
#include "internal/base/async/notifier.hpp"
#include "internal/base/async/task_group.hpp"
#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/multiplex/chunk_buffer.hpp"
#include "internal/multiplex/errors.hpp"
#include "internal/multiplex/frame.hpp"
#include "internal/multiplex/keepalive.hpp"
#include "internal/multiplex/protocol.hpp"
#include "internal/multiplex/send_queue.hpp"

namespace tunnel::multiplex {

namespace asio = boost::asio;
using base::Clock;
using base::Notifier;

class Session;

class Stream final : public base::ByteStream,
                     public std::enable_shared_from_this<Stream>,
                     private detail::StreamRecord {
 public:
  ~Stream() override;

  std::uint32_t ID() const { return id; }
  StreamState State() const { return state; }
  // True when the session ended while the peer's side was still open: the end-of-stream that
  // reads then return is not the peer's, and what came before may be incomplete.
  bool EndedWithSession() const { return cut_by_session_end; }
  // True once the peer's FIN has come. An end of reads without it (the session ended, the
  // close timer reset the stream, opening failed) may have cut the peer's data short.
  bool PeerFinished() const { return fin_received; }

  // Buffered bytes (at most buf.size()); base::Eof() once the peer has ended its side or the
  // session has ended and nothing is left; "connection reset" once reset, even with bytes
  // still buffered. Returns window to the peer once half the maximum window has been read.
  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  // Read without the copy: Peek waits and ends as Read does and points views at the buffered
  // bytes; Consume drops them and returns window to the peer as Read would have.
  bool ReadsInPlace() const override { return true; }
  boost::asio::awaitable<base::IoResult> Peek(
      std::span<std::span<const std::uint8_t>> views) override;
  boost::asio::awaitable<base::Error> Consume(std::size_t n) override;
  // All of buf as Data frames within the send window, waiting for window without limit.
  // Fails with "stream closed" after our close, "connection reset" after the peer's reset.
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  // Half-closes our side (FIN). Never fails; a second close sends nothing.
  boost::asio::awaitable<void> Close() override;
  // Abandons the stream as a failure (RST): the peer reads "connection reset" rather than an
  // end it could take for complete data, and our reads and writes fail the same way from now
  // on. Waits at most for a free slot in the send queue, never for the frame to be written.
  // Never fails; does nothing once the stream is closed or reset (or the session has ended).
  boost::asio::awaitable<void> Reset();

 private:
  friend class Session;
  Stream(std::shared_ptr<Session> session, std::uint32_t id);

  detail::StreamRecord& Rec() { return *this; }
  static Stream& Of(detail::StreamRecord& rec) { return static_cast<Stream&>(rec); }
  void Wake();
  void StartCloseTimer();
  void StopCloseTimer();
  void OnSessionEnd();
  // Waits for buffered bytes or the end; the end's result when there is nothing to read.
  boost::asio::awaitable<std::optional<base::IoResult>> WaitReadable();
  // Returns window to the peer once enough has been read.
  boost::asio::awaitable<base::Error> CreditAfterRead();
  boost::asio::awaitable<void> CloseTimer();

  // Set while the receiver is storing a Data frame's payload: a FIN on that frame must not
  // end reads before the payload is in the buffer. (The flags come first, where they fill the
  // gap after the record's fields.)
  bool receiving_payload_ = false;
  bool write_busy_ = false;
  bool close_timer_running_ = false;
  // Before the buffer: the receive buffer returns its chunks to the session's pool.
  std::shared_ptr<Session> session_;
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

  bool IsClosed() const { return ended_.IsSet(); }
  // The first error that ended the session; empty while it runs.
  base::Error Err() const { return err_; }
  // Until the session has ended and its tasks have stopped.
  boost::asio::awaitable<void> Wait();
  // Ends the session as a failure of ours would ("session shutdown"); sends nothing.
  void Close();
  // Tells the peer this side is going away (a normal Go Away): streams already open carry on.
  // Returns once the frame is written, or the error that kept it from being written.
  boost::asio::awaitable<base::Error> GoAway();

  std::size_t NumStreams() const { return core_.NumStreams(); }

 private:
  friend class Stream;
  friend class detail::KeepaliveClock;
  using OutFrame = detail::OutFrame;
  using Self = std::shared_ptr<Session>;
  struct Private {};

 public:
  Session(Private, Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts,
          bool client);

 private:
  static std::pair<std::shared_ptr<Session>, base::Error> Create(
      Executor ex, std::shared_ptr<base::ByteStream> transport, Options opts, bool client);
  std::shared_ptr<detail::StreamRecord> MakeStream(std::uint32_t id);
  bool Ended() const { return ended_.IsSet(); }
  void Fail(base::Error err);
  boost::asio::awaitable<void> Finish(Self self);

  // Sending (session.cpp).
  boost::asio::awaitable<base::Error> SendWait(OutFrame& f);
  boost::asio::awaitable<base::Error> SendNoWait(HeaderBytes h);
  bool TrySendNoWait(const HeaderBytes& h);
  void ArmWatchdog();
  // Runs while frames come; a session with no stream open lets it end once the queue is empty
  // (an idle session is quiet but for its pings), and WakeSender starts it for the next frame.
  boost::asio::awaitable<void> SendLoop(Self self);
  void WakeSender();
  // The keepalive clock's call: at a tick (ping) a ping goes out unless one is still waiting
  // for its answer; a ping that has not been answered within the write time-out ends the
  // session. True when a ping went out.
  bool KeepaliveTick(Clock::time_point now, bool ping);
  // Gives back what a quiet session keeps only for speed: the send queue's buffers and the
  // spare receive chunks once no stream is open.
  void TrimIdle();
  boost::asio::awaitable<void> MeasureRoundTrip(Self self);
  Clock::time_point WriteDeadline() const { return Clock::now() + opts_.connection_write_timeout; }

  // Receiving (receive.cpp).
  boost::asio::awaitable<void> RecvLoop(Self self);
  boost::asio::awaitable<base::Error> RecvFrames();
  boost::asio::awaitable<base::Error> Carry(const detail::Action& a, Stream* s);
  boost::asio::awaitable<base::Error> ReadHeader(Header& h);
  boost::asio::awaitable<base::Error> Fill(std::size_t want);
  void PickReadBuffer();
  boost::asio::awaitable<base::Error> Deliver(Stream& s, std::uint32_t length);
  boost::asio::awaitable<base::Error> ReadPayload(Stream& s, std::uint32_t length);
  boost::asio::awaitable<base::Error> Discard(std::uint32_t length);
  boost::asio::awaitable<void> AnswerPing(HeaderBytes answer);
  boost::asio::awaitable<void> PingReply(Self self, HeaderBytes answer);
  boost::asio::awaitable<void> SendGoAway(HeaderBytes go_away);

  Executor ex_;
  std::shared_ptr<base::ByteStream> transport_;
  Options opts_;
  Core core_;
  ChunkPool chunks_;
  Notifier accept_ready_;
  // The keepalive's ping, queued without a caller waiting; before the queue, which may point at
  // it until the queue is gone.
  OutFrame ping_frame_;
  detail::SendQueue queue_;

  // One timer for the write deadlines of every waiting caller: it is armed for the oldest and,
  // when it fires, re-armed for whatever is oldest then, so steady traffic costs one timer
  // event per write time-out period, not per frame.
  boost::asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  bool sender_running_ = false;
  // Ping answers waiting in tasks of their own for a pool frame.
  std::size_t ping_tasks_ = 0;
  Notifier ping_task_done_;

  // Receiving buffer for headers; payloads go straight into the streams' buffers when large.
  // A quiet session reads into the small buffer inside it; the large one is taken once a read
  // fills the small one (more is probably waiting) and given back when a read leaves room and
  // all it brought is used, so an idle session holds no read buffer of its own.
  static constexpr std::size_t kSmallRead = 128;
  std::array<std::uint8_t, kSmallRead> rsmall_{};
  std::unique_ptr<std::uint8_t[]> rbig_;
  std::uint8_t* rbuf_ = rsmall_.data();
  std::size_t rcap_ = kSmallRead;
  bool rfilled_ = false;  // the latest read filled the buffer
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  base::Error pending_read_err_;
  Core::Actions actions_;  // the receiver's, reused frame after frame
  // Warnings a peer can cause once per frame (frames for missing streams, refused streams).
  base::LogLimiter warnings_{"[WARN] corvel: ", 50, 10};

  // Keepalive.
  std::shared_ptr<detail::KeepaliveClock> keepalive_;
  std::size_t keepalive_slot_ = 0;  // the clock's
  bool ping_outstanding_ = false;   // our keepalive ping waits for its answer
  Clock::time_point ping_deadline_{};
  // When our latest ping went out: its answer measures the round trip.
  Clock::time_point ping_sent_at_{};

  // The end: every task of the session is in tasks_; Wait() returns once none runs.
  base::Event ended_;
  base::Error err_;
  base::Event recv_done_;
  base::TaskGroup tasks_;
};

}  // namespace tunnel::multiplex
