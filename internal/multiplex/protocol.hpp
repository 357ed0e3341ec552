// The multiplexer's protocol rules as plain state: the stream table, stream states, windows,
// the accept backlog, ping matching and Go Away codes. No I/O and no coroutines: the session
// hands it a received header (or a stream's call) and carries out the actions it returns, in
// order, so every rule can be tested from tables of headers and expected actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/multiplex/errors.hpp"
#include "internal/multiplex/frame.hpp"

namespace tunnel::multiplex {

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
  // Client role: streams the peer may have open at once. A stream beyond it is reset as it
  // arrives and costs nothing more, so a peer cannot grow our memory by opening streams.
  std::size_t max_incoming_streams = 4096;
  // Streams we may have open at once (0: no limit): the peer's max_incoming_streams, so that
  // Open refuses a stream the peer would reset on arrival instead of sending it.
  std::size_t max_outgoing_streams = 0;

  // Receive windows that grow for streams whose reader keeps up: a stream that consumed half
  // its window in less than two measured round trips has its maximum window doubled, up to
  // max_grown_stream_window, while the growth summed over the session's streams stays within
  // grown_window_budget; a stream gives its growth back when it leaves the table. Off, every
  // stream keeps max_stream_window and no frame differs. On, the session also measures its
  // round trip with a ping at the start (and with every keepalive ping).
  bool grow_stream_windows = false;
  std::uint32_t max_grown_stream_window = 16u << 20;
  std::uint64_t grown_window_budget = std::uint64_t{64} << 20;
};

// The largest per-stream window growth accepts: far enough below the 32-bit window counters
// that buffered bytes plus window can never wrap.
inline constexpr std::uint32_t kMaxGrownStreamWindow = 1u << 30;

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

namespace detail {

// The protocol state of one stream. Shared by the core's table (while the identifier is live)
// and the session's Stream object, which outlives its table entry. In the session it is a base
// of Stream, so the core's handle keeps the whole stream alive and leads back to it.
struct StreamRecord {
  std::uint32_t id = 0;
  StreamState state = StreamState::kInit;
  std::uint32_t recv_window = kInitialStreamWindow;
  std::uint32_t send_window = kInitialStreamWindow;
  // We opened this stream and its acknowledgement has not come yet.
  bool syn_inflight = false;
  // The peer opened it (it counts against the incoming stream limit while in the table).
  bool from_peer = false;
  // The session ended before the peer ended its side: what was read is not all it meant to send.
  bool cut_by_session_end = false;
  // The peer's FIN came: the only end of its side that says everything it sent has arrived.
  bool fin_received = false;
  // Receive window granted beyond the session's maximum, and when read credit last went out
  // (both only move while windows grow).
  std::uint32_t window_grown = 0;
  std::chrono::steady_clock::time_point last_credit{};
};

// One thing for the session to do. Which fields matter depends on the kind.
struct Action {
  enum class Kind : std::uint8_t {
    kLog,              // text: one log line
    kAccept,           // stream: a new stream waits in the backlog
    kWake,             // stream: readers and writers look again (state changed)
    kWakeWriters,      // stream: the send window grew
    kStartCloseTimer,  // stream
    kStopCloseTimer,   // stream
    kDeliver,          // stream, n: the next n bytes are its payload; wake it once stored
    kDiscard,          // stream, n: the next n bytes are dropped
    kSend,             // frame: queue it; the caller waits until it is written
    kSendNoWait,       // frame: queue it from the pool (waiting for a free slot at most)
    kGoAway,           // frame: queue the Go Away and wait until it is written
    kAnswerPing,       // frame: the answer to the peer's ping
    kPingAnswered,     // our keepalive ping got its answer
    kFail,             // err: the session ends with this error
  };
  Kind kind{};
  std::uint32_t stream = 0;
  std::uint32_t n = 0;
  HeaderBytes frame{};
  Errc err{};
  std::string text;

  friend bool operator==(const Action&, const Action&) = default;
};

// The actions for one event, and the stream they concern (held, so a stream that leaves the
// table on this event lives until its actions are done).
struct Actions {
  std::shared_ptr<StreamRecord> stream;
  std::vector<Action> list;

  void Clear() {
    stream.reset();
    list.clear();
  }
};

// What a writer does next with its remaining bytes.
struct WriteStep {
  enum class Kind : std::uint8_t { kSend, kWaitWindow, kClosed, kReset };
  Kind kind = Kind::kSend;
  std::uint32_t n = 0;  // payload bytes of the Data frame
  HeaderBytes header{};
};

}  // namespace detail

class Core {
 public:
  using StreamRecord = detail::StreamRecord;
  using Actions = detail::Actions;
  // Makes the record of a stream the peer opens (the session makes its Stream around it).
  using Factory = std::function<std::shared_ptr<StreamRecord>(std::uint32_t id)>;

  using TimePoint = std::chrono::steady_clock::time_point;

  Core(const Options& opts, bool client, Factory make);

  // ---- Receiving: one header in, actions out (appended to out).
  void OnHeader(const Header& h, Actions& out);

  // Payload bytes stored into a stream's buffer while a kDeliver is carried out.
  static void Stored(StreamRecord& s, std::size_t n) {
    s.recv_window -= static_cast<std::uint32_t>(n);
  }

  // ---- Accepting and opening.
  bool BacklogEmpty() const { return backlog_head_ == backlog_.size(); }
  std::shared_ptr<StreamRecord> PopBacklog();
  // The acknowledgement to send for an accepted stream, or nothing when the peer already
  // ended or reset it. now starts the stream's growth clock.
  std::optional<HeaderBytes> Accept(StreamRecord& s, std::size_t buffered, TimePoint now = {});
  // A new stream of ours and its SYN, or an error when identifiers ran out.
  struct Opened {
    std::shared_ptr<StreamRecord> stream;
    HeaderBytes syn{};
    base::Error err;
  };
  Opened Open(TimePoint now = {});
  void OpenFailed(StreamRecord& s);

  // ---- Stream calls.
  // The increment rule: read credit goes back to the peer once it reaches half the stream's
  // maximum window, or always when flags are given (the acceptance). With growing windows,
  // credit due sooner than two round trips after the last one also grows the maximum.
  std::optional<HeaderBytes> Credit(StreamRecord& s, std::size_t buffered, std::uint16_t flags,
                                    TimePoint now = {});
  // The stream's maximum receive window: buffered bytes plus its receive window never exceed it.
  std::uint32_t MaxWindow(const StreamRecord& s) const {
    return opts_.max_stream_window + s.window_grown;
  }
  static detail::WriteStep NextWrite(const StreamRecord& s, std::size_t left);
  static void Sent(StreamRecord& s, std::uint32_t n) { s.send_window -= n; }
  // Our half-close: state change, close timer, wake-up and the FIN (kSend), or nothing.
  void Close(StreamRecord& s, Actions& out);
  // The close timer ran out: the stream is reset unless the peer's FIN came meanwhile.
  void CloseTimeout(StreamRecord& s, Actions& out);
  // Our reset (the stream is abandoned as a failure, not ended): state change, close timer
  // stopped, wake-up and the RST (kSendNoWait), or nothing once the stream is closed or reset.
  void Reset(StreamRecord& s, Actions& out);

  // ---- Keepalive.
  HeaderBytes StartPing();
  void PingTimedOut() { ping_awaiting_.reset(); }
  // The session's latest round trip, measured by a ping and its answer.
  void SetRoundTrip(std::chrono::steady_clock::duration rtt) { rtt_ = rtt; }
  // Receive window granted beyond the maximum, summed over the streams in the table.
  std::uint64_t GrownWindow() const { return grown_total_; }

  // ---- The end: every stream in the table, now closed; the table and backlog are emptied.
  std::vector<std::shared_ptr<StreamRecord>> TakeAll();

  std::size_t NumStreams() const { return streams_.size(); }
  const Options& options() const { return opts_; }

 private:
  void OnStreamFrame(const Header& h, Actions& out);
  bool Incoming(std::uint32_t id, Actions& out);
  bool ApplyFlags(StreamRecord& s, std::uint16_t flags, bool& woke, Actions& out);
  void OnPing(const Header& h, Actions& out);
  void OnGoAway(const Header& h, Actions& out);
  void Remove(StreamRecord& s);
  std::uint32_t Growth(StreamRecord& s, TimePoint now);
  void Fail(Errc e, Actions& out, bool go_away);

  Options opts_;
  bool client_;
  Factory make_;
  std::uint32_t next_stream_id_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamRecord>> streams_;
  std::size_t peer_streams_ = 0;  // in streams_, opened by the peer
  bool limit_logged_ = false;     // once per run of refusals at the limit
  // Streams waiting to be accepted, from backlog_head_ on. A vector rather than a deque: an
  // empty deque already holds half a kilobyte, and every session has one.
  std::vector<std::shared_ptr<StreamRecord>> backlog_;
  std::size_t backlog_head_ = 0;
  std::uint32_t ping_counter_ = 0;
  std::optional<std::uint32_t> ping_awaiting_;
  // Growing windows: zero until a round trip was measured, and no growth before that.
  std::chrono::steady_clock::duration rtt_{};
  std::uint64_t grown_total_ = 0;
};

}  // namespace tunnel::multiplex
