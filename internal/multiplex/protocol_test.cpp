// The frame rules, from tables: headers (and stream calls) go into the protocol core, and the
// actions it returns are compared whole. No pipe, no io_context.
#include "internal/multiplex/protocol.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tunnel::multiplex {

namespace detail {
// Readable failures: one action per line.
void PrintTo(const Action& a, std::ostream* os) {
  *os << "{kind " << static_cast<int>(a.kind) << ", stream " << a.stream << ", n " << a.n;
  // Fields still at their default are left out, so a printed action shows just what its kind uses.
  // A frame is decoded back into a header, which reads more easily than its raw bytes.
  if (a.frame != HeaderBytes{}) *os << ", frame " << Render(Decode(a.frame));
  if (a.err != Errc{}) *os << ", err " << MakeError(a.err).Message();
  if (!a.text.empty()) *os << ", \"" << a.text << '"';
  *os << '}';
}
}  // namespace detail

namespace {

using detail::Action;
using K = Action::Kind;
constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kData = FrameType::kData;
constexpr auto kPing = FrameType::kPing;

// Fills in the current protocol version, so the frame passes the version check. HeaderChecks
// builds its Header by hand because it needs other values there.
Header H(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  return Header{kProtoVersion, static_cast<std::uint8_t>(t), flags, id, len};
}

// Everything not set here stays at its default. Actions are compared member by member, so an
// expected action also states that the core left frame, err and text alone.
Action Do(K kind, std::uint32_t stream = 0, std::uint32_t n = 0) {
  Action a;
  a.kind = kind;
  a.stream = stream;
  a.n = n;
  return a;
}
// The stream stays 0 even when the text names one, because the core's own log actions carry their
// identifier in the text alone.
Action Log(std::string text) {
  Action a;
  a.kind = K::kLog;
  a.text = std::move(text);
  return a;
}
// There are two identifiers: id goes into the encoded header, stream into the action itself. They
// agree for resets and FINs, while ping answers and Go Aways leave the action's stream at 0.
Action FrameAction(K kind, FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
                   std::uint32_t stream = 0) {
  Action a;
  a.kind = kind;
  a.stream = stream;
  a.frame = Encode(t, flags, id, len);
  return a;
}
// A reset travels as a Window Update with RST and length 0, sent without waiting. It looks the
// same whether a new stream was refused, the close timer ran out or our side gave the stream up.
Action Reset(std::uint32_t id) {
  return FrameAction(K::kSendNoWait, kWU, kFlagRst, id, 0, id);
}
Action Fail(Errc e) {
  Action a;
  a.kind = K::kFail;
  a.err = e;
  return a;
}
// Expected just before Fail when the peer broke a rule on a stream. An invalid version or type, or
// a Go Away from the peer, ends the session without one.
Action GoAway() {
  return FrameAction(K::kGoAway, FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
}

// One unexpected acknowledgement logs two lines, this one and then the next, so the cases list
// both in that order.
const std::string kAck1 =
    "[ERR] corvel: established stream without inflight SYN (no tracking entry)";
const std::string kAck2 =
    "[ERR] corvel: established stream without inflight SYN (didn't have semaphore)";

// A core in the client role whose streams are bare records.
struct Fixture {
  // The factory can ignore the identifier, since the core sets id, state and from_peer on the
  // record after making it.
  explicit Fixture(Options o = {}, bool client = true)
      : core(o, client, [](std::uint32_t) { return std::make_shared<detail::StreamRecord>(); }) {}

  // OnHeader appends to its output, so each header gets a fresh one. The stream handle in it is
  // dropped on return: a record that has left the table and the backlog lives on only if the test
  // holds it.
  std::vector<Action> Feed(const Header& h) {
    Core::Actions out;
    core.OnHeader(h, out);
    return out.list;
  }
  // Feeds every header, keeping only the last one's actions.
  std::vector<Action> FeedAll(const std::vector<Header>& hs) {
    std::vector<Action> last;
    for (const auto& h : hs) last = Feed(h);
    return last;
  }
  // The record of an accepted stream, as Accept() leaves it (its acknowledgement taken).
  std::shared_ptr<detail::StreamRecord> AcceptNext() {
    // The backlog must not be empty here, since PopBacklog does not check. Accepting with nothing
    // received gives a credit of 262144 - 0 - 262144 = 0, so the receive window stays as it was.
    auto s = core.PopBacklog();
    core.Accept(*s, 0);
    return s;
  }

  Core core;
};

// Each case: headers before (their actions are not checked), then one header whose actions
// must be exactly these.
struct FrameCase {
  const char* name;
  std::vector<Header> before;
  Header header;
  std::vector<Action> want;
};

void RunCases(const std::vector<FrameCase>& cases, Options o = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each case: streams, windows and the ping counter of one case cannot reach the
    // next, and the cases can stand in any order.
    Fixture f(o);
    f.FeedAll(c.before);
    EXPECT_EQ(f.Feed(c.header), c.want);
  }
}

// The version is checked before the type is looked at. Both failures end the session without a Go
// Away, and only the version failure logs a line.
TEST(CoreTest, HeaderChecks) {
  RunCases({
      {"version",
       {},
       Header{1, 0, 0, 2, 0},
       {Log("[ERR] corvel: Invalid protocol version: 1"), Fail(Errc::kInvalidVersion)}},
      {"type", {}, Header{0, 4, 0, 2, 0}, {Fail(Errc::kInvalidMsgType)}},
  });
}

// A SYN is handled first and the same frame then goes on as an ordinary one for the stream it just
// made. That is why a SYN on a Window Update yields kAccept and then kWakeWriters, and a SYN on
// data yields kAccept and then kDeliver. Any Window Update for a live stream wakes the writers,
// even with length 0, and a state change adds kWake after it.
TEST(CoreTest, StreamFrames) {
  const Header syn2 = H(kWU, kFlagSyn, 2, 0);
  RunCases({
      {"SYN opens a stream", {}, syn2, {Do(K::kAccept, 2), Do(K::kWakeWriters, 2)}},
      {"SYN on data delivers the payload",
       {},
       H(kData, kFlagSyn, 7, 3),
       {Do(K::kAccept, 7), Do(K::kDeliver, 7, 3)}},
      {"duplicate SYN",
       {syn2},
       H(kData, kFlagSyn, 2, 0),
       {Log("[ERR] corvel: duplicate stream declared"), GoAway(), Fail(Errc::kDuplicateStream)}},
      {"window update grows the send window", {syn2}, H(kWU, 0, 2, 10), {Do(K::kWakeWriters, 2)}},
      {"data within the window", {syn2}, H(kData, 0, 2, 5), {Do(K::kDeliver, 2, 5)}},
      {"empty data frame", {syn2}, H(kData, 0, 2, 0), {}},
      {"FIN on empty data wakes", {syn2}, H(kData, kFlagFin, 2, 0), {Do(K::kWake, 2)}},
      {"FIN on data: the wake-up follows the payload",
       {syn2},
       H(kData, kFlagFin, 2, 4),
       {Do(K::kDeliver, 2, 4)}},
      {"second FIN",
       {syn2, H(kWU, kFlagFin, 2, 0)},
       H(kData, kFlagFin | kFlagRst, 2, 0),
       {Log("[ERR] corvel: unexpected FIN flag in state 5"), GoAway(),
        Fail(Errc::kUnexpectedFlag)}},
      {"RST",
       {syn2},
       H(kWU, kFlagRst, 2, 0),
       {Do(K::kStopCloseTimer, 2), Do(K::kWakeWriters, 2), Do(K::kWake, 2)}},
      {"FIN then RST in one frame",
       {syn2},
       H(kData, kFlagFin | kFlagRst, 2, 0),
       {Do(K::kStopCloseTimer, 2), Do(K::kWake, 2)}},
      {"ACK for a stream we did not open",
       {syn2},
       H(kData, kFlagAck, 2, 0),
       {Log(kAck1), Log(kAck2)}},
      {"frame for a missing stream",
       {},
       H(kWU, 0, 3, 0),
       {Log("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:3 Length:0")}},
      {"data for a missing stream is discarded",
       {},
       H(kData, 0, 3, 2),
       {Log("[WARN] corvel: Discarding data for stream: 3"), Do(K::kDiscard, 3, 2)}},
      {"identifier free again after RST",
       {syn2, H(kWU, kFlagRst, 2, 0)},
       syn2,
       {Do(K::kAccept, 2), Do(K::kWakeWriters, 2)}},
  });
}

TEST(CoreTest, ReceiveWindowAccounting) {
  Fixture f;
  f.Feed(H(kWU, kFlagSyn, 2, 0));
  auto s = f.AcceptNext();
  // Stored bytes use up the window; one byte beyond it ends the session.
  EXPECT_EQ(f.Feed(H(kData, 0, 2, kInitialStreamWindow)),
            (std::vector{Do(K::kDeliver, 2, kInitialStreamWindow)}));
  // kDeliver by itself takes nothing from the window; the bytes count once they are stored, which
  // the test does here in the session's place. 262144 - 262134 leaves 10.
  Core::Stored(*s, kInitialStreamWindow - 10);
  // Flags are applied before the length is checked, so the FIN has already changed the state when
  // the 11 bytes turn out not to fit in 10. With no payload to wait for, readers are woken at
  // once, before the failure.
  EXPECT_EQ(f.Feed(H(kData, kFlagFin, 2, 11)),
            (std::vector{Do(K::kWake, 2),
                         Log("[ERR] corvel: receive window exceeded (stream: 2, remain: 10, "
                             "recv: 11)"),
                         GoAway(), Fail(Errc::kRecvWindowExceeded)}));
  // The refused frame took nothing from the window, so exactly 10 bytes still fit.
  EXPECT_EQ(f.Feed(H(kData, 0, 2, 10)), (std::vector{Do(K::kDeliver, 2, 10)}));
}

// Credit is the maximum less the unread bytes less the remaining window, which here comes to
// stored minus buffered. It is sent from 131072 on: 131072 stored with 1 unread gives 131071 and
// nothing goes out, while with 0 unread it goes out. 100000 stays below the threshold and 140000
// passes it.
TEST(CoreTest, IncrementRule) {
  struct Case {
    std::uint32_t stored;  // payload bytes received
    std::size_t buffered;  // of which still unread
    std::uint16_t flags;
    std::optional<std::uint32_t> credit;  // the Window Update's length, if one is sent
  };
  const std::uint32_t half = kInitialStreamWindow / 2;
  const Case cases[] = {
      {0, 0, 0, std::nullopt},
      {0, 0, kFlagAck, 0},  // the acceptance always goes out
      {half, 1, 0, std::nullopt},
      {half, 0, 0, half},
      {100000, 0, 0, std::nullopt},
      {140000, 0, 0, 140000},
      {kInitialStreamWindow, 10, 0, kInitialStreamWindow - 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " stored, " << c.buffered << " buffered");
    // With default options windows do not grow, so the maximum stays 262144 and the time passed to
    // Credit plays no part.
    Fixture f;
    f.Feed(H(kWU, kFlagSyn, 2, 0));
    // Taken from the backlog without Accept, which would send the ACK itself; here the case
    // chooses the flags.
    auto s = f.core.PopBacklog();
    Core::Stored(*s, c.stored);
    auto got = f.core.Credit(*s, c.buffered, c.flags);
    ASSERT_EQ(got.has_value(), c.credit.has_value());
    // When no credit is due the window is left as it is, so the unsent amount adds up until a
    // later call reaches the threshold.
    if (!got) continue;
    EXPECT_EQ(Decode(*got), H(kWU, c.flags, 2, *c.credit));
    // The credit is given back: the window is full again but for what is still buffered.
    EXPECT_EQ(s->recv_window + c.buffered, kInitialStreamWindow);
  }
}

TEST(CoreTest, SendWindowAndWrites) {
  using W = detail::WriteStep::Kind;
  Fixture f;
  f.Feed(H(kWU, kFlagSyn, 2, 0));
  auto s = f.AcceptNext();
  // Asks for 5 bytes more than the window holds. The step is cut to the 262144 that fit, and the
  // writer has to come back for the rest.
  auto step = Core::NextWrite(*s, kInitialStreamWindow + 5);
  EXPECT_EQ(step.kind, W::kSend);
  EXPECT_EQ(Decode(step.header), H(kData, 0, 2, kInitialStreamWindow));
  // NextWrite changes nothing; the window shrinks only here. Without this call the next step would
  // offer the same window again.
  Core::Sent(*s, step.n);
  // An empty window means waiting, not a Data frame of length 0.
  EXPECT_EQ(Core::NextWrite(*s, 5).kind, W::kWaitWindow);
  f.Feed(H(kWU, 0, 2, 3));
  step = Core::NextWrite(*s, 5);
  EXPECT_EQ(Decode(step.header), H(kData, 0, 2, 3));
  // The window saturates instead of wrapping.
  f.Feed(H(kWU, 0, 2, UINT32_MAX));
  // The window stood at 3, as the last step was never marked as sent. Adding 4294967295 in 32 bits
  // would wrap to 2; the sum is made in 64 bits and capped instead.
  EXPECT_EQ(s->send_window, UINT32_MAX);
  f.Feed(H(kWU, kFlagRst, 2, 0));
  // The state is looked at before the window, so a reset stops the writer even though the window
  // is full.
  EXPECT_EQ(Core::NextWrite(*s, 5).kind, W::kReset);
}

TEST(CoreTest, CloseTransitionsAndTheCloseTimer) {
  // With the peer's side still open, the close timer starts before the FIN is queued, so the wait
  // for the peer's FIN has a limit.
  const std::vector<Action> local_close = {Do(K::kStartCloseTimer, 2), Do(K::kWake, 2),
                                           FrameAction(K::kSend, kWU, kFlagFin, 2, 0, 2)};
  // No timer here: the peer's FIN has already come, so our own FIN completes the close.
  const std::vector<Action> closed = {Do(K::kWake, 2),
                                      FrameAction(K::kSend, kWU, kFlagFin, 2, 0, 2)};
  struct Case {
    const char* name;
    std::vector<Header> before;  // after the stream is opened and accepted
    StreamState state_before;
    std::vector<Action> close;
    StreamState state_after;
    // A half-closed stream keeps its place in the table because the peer may still send on it.
    // Once both sides have ended, or after a reset, the identifier is free.
    std::size_t streams_after;
  };
  const Case cases[] = {
      {"established", {}, StreamState::kEstablished, local_close, StreamState::kLocalClose, 1},
      {"after the peer's FIN",
       {H(kWU, kFlagFin, 2, 0)},
       StreamState::kRemoteClose,
       closed,
       StreamState::kClosed,
       0},
      {"after a reset", {H(kWU, kFlagRst, 2, 0)}, StreamState::kReset, {}, StreamState::kReset, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Feed(H(kWU, kFlagSyn, 2, 0));
    // The test's own handle keeps the record alive after the table has dropped it, so its state
    // can still be checked below.
    auto s = f.AcceptNext();
    f.FeedAll(c.before);
    EXPECT_EQ(s->state, c.state_before);
    Core::Actions out;
    f.core.Close(*s, out);
    EXPECT_EQ(out.list, c.close);
    EXPECT_EQ(s->state, c.state_after);
    EXPECT_EQ(f.core.NumStreams(), c.streams_after);
    Core::Actions again;
    f.core.Close(*s, again);
    EXPECT_TRUE(again.list.empty()) << "a second close sends nothing";
    // Writers see kClosed after our own close whether or not the peer has finished. After a reset
    // they see kReset, which the close did not overwrite.
    EXPECT_EQ(Core::NextWrite(*s, 1).kind, c.state_after == StreamState::kReset
                                               ? detail::WriteStep::Kind::kReset
                                               : detail::WriteStep::Kind::kClosed);
  }
}

TEST(CoreTest, CloseTimerStopsAtThePeersFinOrResetsTheStream) {
  {
    SCOPED_TRACE("FIN in time");
    Fixture f;
    f.Feed(H(kWU, kFlagSyn, 2, 0));
    auto s = f.AcceptNext();
    Core::Actions out;
    f.core.Close(*s, out);
    // The FIN completes the close: the timer is stopped and the stream leaves the table.
    // kWakeWriters comes from the frame being a Window Update, kWake from the change of state.
    EXPECT_EQ(f.Feed(H(kWU, kFlagFin, 2, 0)),
              (std::vector{Do(K::kStopCloseTimer, 2), Do(K::kWakeWriters, 2), Do(K::kWake, 2)}));
    EXPECT_EQ(s->state, StreamState::kClosed);
    EXPECT_EQ(f.core.NumStreams(), 0u);
    Core::Actions late;
    // A timer that fires just as the FIN arrives does no harm: CloseTimeout acts only on a stream
    // still in kLocalClose.
    f.core.CloseTimeout(*s, late);
    EXPECT_TRUE(late.list.empty());
  }
  {
    SCOPED_TRACE("no FIN");
    Fixture f;
    f.Feed(H(kWU, kFlagSyn, 2, 0));
    auto s = f.AcceptNext();
    Core::Actions out;
    f.core.Close(*s, out);
    Core::Actions timeout;
    f.core.CloseTimeout(*s, timeout);
    // The peer is sent a reset, but our side ends as kClosed and not kReset, since it had already
    // closed the stream itself.
    EXPECT_EQ(timeout.list, (std::vector{Do(K::kWake, 2), Reset(2)}));
    EXPECT_EQ(s->state, StreamState::kClosed);
    EXPECT_EQ(f.core.NumStreams(), 0u);
    EXPECT_EQ(f.Feed(H(kWU, 0, 2, 10)),
              (std::vector{Log("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:0 "
                               "StreamID:2 Length:10")}));
  }
}

// Our reset, from each state: the RST goes out and the stream leaves the table, unless it is
// already closed or reset; writes then fail as reset, and the peer's frames still on their way
// are no protocol error. Whether the peer's FIN came is kept apart from the state, since a
// closed stream may have ended either way.
TEST(CoreTest, ResetFromEachState) {
  // What a reset yields when no close timer is running. Readers and writers are woken before the
  // RST is queued, so they do not depend on it being sent.
  const std::vector<Action> reset = {Do(K::kWake, 2), Reset(2)};
  struct Case {
    const char* name;
    // Also picks the core's role, see below.
    bool ours;                   // we opened it (no acknowledgement yet), or accepted it
    std::vector<Header> before;  // after it is opened
    bool close_first;            // our half-close before the reset
    bool time_out_first;         // and the close timer ran out
    std::vector<Action> reset;
    StreamState state_after;
    bool fin_received;
  };
  const Case cases[] = {
      {"established", false, {}, false, false, reset, StreamState::kReset, false},
      {"before the acknowledgement", true, {}, false, false, reset, StreamState::kReset, false},
      {"after our FIN",
       false,
       {},
       true,
       false,
       {Do(K::kStopCloseTimer, 2), Do(K::kWake, 2), Reset(2)},
       StreamState::kReset,
       false},
      {"after the peer's FIN",
       false,
       {H(kWU, kFlagFin, 2, 0)},
       false,
       false,
       reset,
       StreamState::kReset,
       true},
      {"after both FINs",
       false,
       {H(kWU, kFlagFin, 2, 0)},
       true,
       false,
       {},
       StreamState::kClosed,
       true},
      {"after the close timer", false, {}, true, true, {}, StreamState::kClosed, false},
      {"after the peer's reset",
       false,
       {H(kWU, kFlagRst, 2, 0)},
       false,
       false,
       {},
       StreamState::kReset,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server numbers its own streams from 2, so the opened stream and the accepted one both have
    // identifier 2 and share the same expected actions.
    Fixture f(Options{}, /*client=*/!c.ours);
    std::shared_ptr<detail::StreamRecord> s;
    if (c.ours) {
      s = f.core.Open().stream;
    } else {
      f.Feed(H(kWU, kFlagSyn, 2, 0));
      s = f.AcceptNext();
    }
    f.FeedAll(c.before);
    // Takes the actions of the preparing calls, so that the list checked below holds the reset's
    // alone.
    Core::Actions ignored;
    if (c.close_first) f.core.Close(*s, ignored);
    if (c.time_out_first) f.core.CloseTimeout(*s, ignored);
    Core::Actions out;
    f.core.Reset(*s, out);
    EXPECT_EQ(out.list, c.reset);
    EXPECT_EQ(s->state, c.state_after);
    EXPECT_EQ(s->fin_received, c.fin_received);
    // Holds for each row, even those where the reset does nothing: the stream had then left the
    // table already.
    EXPECT_EQ(f.core.NumStreams(), 0u);
    Core::Actions again;
    f.core.Reset(*s, again);
    EXPECT_TRUE(again.list.empty()) << "a second reset sends nothing";
    if (c.state_after == StreamState::kReset) {
      EXPECT_EQ(Core::NextWrite(*s, 1).kind, detail::WriteStep::Kind::kReset);
    }
    // The table is searched before flags are applied, so this late ACK gives one warning for a
    // missing stream and not the two lines about an unexpected acknowledgement.
    EXPECT_EQ(f.Feed(H(kWU, kFlagAck, 2, 10)),
              (std::vector{Log("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:2 "
                               "StreamID:2 Length:10")}));
  }
}

TEST(CoreTest, OpenedStreamsAndTheirAcknowledgement) {
  // The server role opens even identifiers, 2 and then 4; a client would start at 1.
  Fixture f(Options{}, /*client=*/false);
  auto a = f.core.Open();
  auto b = f.core.Open();
  ASSERT_FALSE(a.err);
  EXPECT_EQ(Decode(a.syn), H(kWU, kFlagSyn, 2, 0));
  EXPECT_EQ(Decode(b.syn), H(kWU, kFlagSyn, 4, 0));
  EXPECT_EQ(a.stream->state, StreamState::kSynSent);
  // The acknowledgement is a Window Update of length 0: it settles the SYN, moves the stream to
  // kEstablished and wakes the writers without adding to the window.
  EXPECT_EQ(f.Feed(H(kWU, kFlagAck, 2, 0)), (std::vector{Do(K::kWakeWriters, 2)}));
  EXPECT_EQ(a.stream->state, StreamState::kEstablished);
  // A second acknowledgement is the peer's mistake.
  EXPECT_EQ(f.Feed(H(kWU, kFlagAck, 2, 0)),
            (std::vector{Log(kAck1), Log(kAck2), Do(K::kWakeWriters, 2)}));
  // Closed before the acknowledgement came: the acknowledgement is still expected.
  Core::Actions out;
  f.core.Close(*b.stream, out);
  // Whether a SYN is unanswered is kept apart from the state, so the close did not lose it. The
  // ACK is taken without an error line, and the state stays kLocalClose instead of going back to
  // kEstablished.
  EXPECT_EQ(f.Feed(H(kWU, kFlagAck, 4, 0)), (std::vector{Do(K::kWakeWriters, 4)}));
  EXPECT_EQ(b.stream->state, StreamState::kLocalClose);
  // A SYN that failed to go out leaves the table.
  auto c = f.core.Open();
  f.core.OpenFailed(*c.stream);
  EXPECT_EQ(c.stream->state, StreamState::kClosed);
  // The two left are the established stream and the half-closed one, which still waits for the
  // peer's FIN.
  EXPECT_EQ(f.core.NumStreams(), 2u);
}

TEST(CoreTest, AcceptHandsOutStreamsInSynOrder) {
  Fixture f;
  // The higher identifier comes first, so order of arrival and order of number differ and the test
  // can tell them apart.
  f.Feed(H(kWU, kFlagSyn, 4, 0));
  f.Feed(H(kWU, kFlagSyn, 2, 0));
  f.Feed(H(kData, kFlagSyn, 6, 0));
  f.Feed(H(kWU, kFlagFin, 2, 0));
  // The reset takes stream 6 out of the table but not out of the backlog, which holds its own
  // handle. Accepting it therefore still works, and the caller finds it reset.
  f.Feed(H(kWU, kFlagRst, 6, 0));
  struct Want {
    std::uint32_t id;
    bool ack;
    StreamState state;
  };
  // Streams the peer already ended or reset are handed out without acknowledgement.
  for (const Want& w :
       {Want{4, true, StreamState::kEstablished}, Want{2, false, StreamState::kRemoteClose},
        Want{6, false, StreamState::kReset}}) {
    ASSERT_FALSE(f.core.BacklogEmpty());
    auto s = f.core.PopBacklog();
    EXPECT_EQ(s->id, w.id);
    auto ack = f.core.Accept(*s, 0);
    EXPECT_EQ(ack.has_value(), w.ack);
    if (ack) {
      EXPECT_EQ(Decode(*ack), H(kWU, kFlagAck, w.id, 0));
    }
    EXPECT_EQ(s->state, w.state);
  }
  EXPECT_TRUE(f.core.BacklogEmpty());
}

// After a refusal the frame is still handled to its end, now as one for a missing stream. For data
// this matters: the 3 payload bytes follow on the wire and must be dropped, or they would be read
// as the next header.
TEST(CoreTest, FullBacklogResetsTheNewStream) {
  Options o;
  o.accept_backlog = 2;
  const Header syn2 = H(kWU, kFlagSyn, 2, 0), syn4 = H(kWU, kFlagSyn, 4, 0);
  RunCases(
      {
          {"window update",
           {syn2, syn4},
           H(kWU, kFlagSyn, 6, 0),
           {Log("[WARN] corvel: backlog exceeded, forcing connection reset"), Reset(6),
            Log("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:6 "
                "Length:0")}},
          {"data",
           {syn2, syn4},
           H(kData, kFlagSyn, 8, 3),
           {Log("[WARN] corvel: backlog exceeded, forcing connection reset"), Reset(8),
            Log("[WARN] corvel: Discarding data for stream: 8"), Do(K::kDiscard, 8, 3)}},
      },
      o);
  // Room again once a stream is accepted.
  Fixture f(o);
  f.FeedAll({syn2, syn4});
  // Taking the entry is enough to make room; the acknowledgement plays no part. Of two entries one
  // is taken, which leaves 1, below the limit of 2.
  f.core.PopBacklog();
  EXPECT_EQ(f.Feed(H(kWU, kFlagSyn, 6, 0)),
            (std::vector{Do(K::kAccept, 6), Do(K::kWakeWriters, 6)}));
}

TEST(CoreTest, PingsAreAnsweredAndMatched) {
  Fixture f;
  // A request on a stream identifier is answered on identifier 0.
  EXPECT_EQ(f.Feed(H(kPing, kFlagSyn, 9, 0xdeadbeef)),
            (std::vector{FrameAction(K::kAnswerPing, kPing, kFlagAck, 0, 0xdeadbeef)}));
  // Our pings count from zero; only the matching answer counts, and only once.
  for (std::uint32_t v = 0; v < 3; ++v) {
    EXPECT_EQ(Decode(f.core.StartPing()), H(kPing, kFlagSyn, 0, v));
    // A wrong value leaves the ping waiting, so the right answer on the next line still counts.
    EXPECT_EQ(f.Feed(H(kPing, kFlagAck, 0, v + 100)), std::vector<Action>{});
    EXPECT_EQ(f.Feed(H(kPing, kFlagAck, 0, v)), (std::vector{Do(K::kPingAnswered)}));
    EXPECT_EQ(f.Feed(H(kPing, kFlagAck, 0, v)), std::vector<Action>{});
  }
  // An answer that comes after the time-out is ignored.
  f.core.StartPing();
  // The loop used values 0 to 2, so this ping carries 3. The time-out forgets it, and even the
  // matching answer no longer gives kPingAnswered.
  f.core.PingTimedOut();
  EXPECT_EQ(f.Feed(H(kPing, kFlagAck, 0, 3)), std::vector<Action>{});
}

// A normal Go Away needs no action and leaves the session running. Any other code ends it with its
// own error, and no Go Away is sent in reply.
TEST(CoreTest, GoAwayCodes) {
  RunCases({
      {"normal", {}, H(FrameType::kGoAway, 0, 0, 0), {}},
      {"protocol error",
       {},
       H(FrameType::kGoAway, 0, 0, 1),
       {Log("[ERR] corvel: received protocol error go away"), Fail(Errc::kRemoteGoAway)}},
      {"internal error",
       {},
       H(FrameType::kGoAway, 0, 0, 2),
       {Log("[ERR] corvel: received internal error go away"), Fail(Errc::kRemoteInternalError)}},
      {"unknown code",
       {},
       H(FrameType::kGoAway, 0, 0, 7),
       {Log("[ERR] corvel: received unexpected go away"), Fail(Errc::kUnexpectedGoAway)}},
  });
}

TEST(CoreTest, SessionEndClosesEveryStream) {
  Fixture f;
  f.FeedAll({H(kWU, kFlagSyn, 2, 0), H(kWU, kFlagSyn, 4, 0)});
  // Moves stream 2 out of the backlog and leaves 4 waiting, so that both an accepted and an
  // unaccepted stream meet the end of the session.
  auto a = f.AcceptNext();
  auto all = f.core.TakeAll();
  // Streams are collected from the table, where both still are. The backlog is simply emptied, so
  // the waiting stream is not returned twice.
  EXPECT_EQ(all.size(), 2u);
  for (const auto& s : all) EXPECT_EQ(s->state, StreamState::kClosed);
  EXPECT_EQ(f.core.NumStreams(), 0u);
  EXPECT_TRUE(f.core.BacklogEmpty());
}

}  // namespace
}  // namespace tunnel::multiplex

namespace tunnel::multiplex {
namespace {

TEST(CoreTest, StreamLimitResetsNewStreamsAndLogsOncePerRun) {
  Options o;
  o.max_incoming_streams = 2;
  // Counts the factory's calls, which is why this test builds its own core instead of using the
  // fixture.
  int made = 0;
  Core core(o, /*client=*/true, [&made](std::uint32_t) {
    ++made;
    return std::make_shared<detail::StreamRecord>();
  });
  auto feed = [&core](const Header& h) {
    Core::Actions out;
    core.OnHeader(h, out);
    return out.list;
  };
  const std::string warn = "[WARN] corvel: too many streams open (2), forcing connection reset";
  // A refused SYN on a Window Update runs on into the table lookup and is reported there as well,
  // so this line follows each such reset.
  auto missing = [](std::uint32_t id) {
    return Log("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:" +
               std::to_string(id) + " Length:0");
  };
  struct Step {
    Header h;
    std::vector<Action> want;
  };
  // All steps run on one core and build on each other, so their order matters. Duplicates are
  // checked before the limit, so stream 4 is not just refused. The reset of stream 2 brings the
  // count from 2 to 1, below the limit, which also lets the warning be logged again; 12 takes the
  // free place and 14 is refused.
  const Step steps[] = {
      {H(kWU, kFlagSyn, 2, 0), {Do(K::kAccept, 2), Do(K::kWakeWriters, 2)}},
      {H(kWU, kFlagSyn, 4, 0), {Do(K::kAccept, 4), Do(K::kWakeWriters, 4)}},
      {H(kWU, kFlagSyn, 6, 0), {Log(warn), Reset(6), missing(6)}},
      // The same run of refusals: no second line.
      {H(kWU, kFlagSyn, 8, 0), {Reset(8), missing(8)}},
      {H(kData, kFlagSyn, 10, 3),
       {Reset(10), Log("[WARN] corvel: Discarding data for stream: 10"), Do(K::kDiscard, 10, 3)}},
      // A duplicate is still a protocol error, limit or not.
      {H(kWU, kFlagSyn, 4, 0),
       {Log("[ERR] corvel: duplicate stream declared"), GoAway(), Fail(Errc::kDuplicateStream)}},
      // One stream ends: room for one more, and the next refusal is logged again.
      {H(kWU, kFlagRst, 2, 0),
       {Do(K::kStopCloseTimer, 2), Do(K::kWakeWriters, 2), Do(K::kWake, 2)}},
      {H(kWU, kFlagSyn, 12, 0), {Do(K::kAccept, 12), Do(K::kWakeWriters, 12)}},
      {H(kWU, kFlagSyn, 14, 0), {Log(warn), Reset(14), missing(14)}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(Render(step.h));
    EXPECT_EQ(feed(step.h), step.want);
    EXPECT_LE(core.NumStreams(), 2u);
  }
  // A refused stream left nothing behind: no record was ever made for it.
  EXPECT_EQ(made, 3);
}

TEST(CoreTest, StreamLimitCountsOnlyThePeersStreamsInTheClientRole) {
  Options o;
  o.max_incoming_streams = 1;
  {
    SCOPED_TRACE("client: our own streams do not count, and closing frees the place");
    Fixture f(o);
    // These take identifiers 1 and 3. Two streams are now in the table with a limit of 1, yet the
    // peer's first one is still let in.
    f.core.Open();
    f.core.Open();
    EXPECT_EQ(f.Feed(H(kWU, kFlagSyn, 2, 0)),
              (std::vector{Do(K::kAccept, 2), Do(K::kWakeWriters, 2)}));
    auto s = f.AcceptNext();
    // Both FINs are needed to free the place: after the peer's alone the stream stays in the table
    // and still counts. Our close then removes it, and stream 4 fits.
    f.Feed(H(kWU, kFlagFin, 2, 0));
    Core::Actions out;
    f.core.Close(*s, out);
    EXPECT_EQ(f.Feed(H(kWU, kFlagSyn, 4, 0)),
              (std::vector{Do(K::kAccept, 4), Do(K::kWakeWriters, 4)}));
  }
  {
    SCOPED_TRACE("server: no limit");
    // In the server role the incoming limit is not looked at, so a second stream from the peer is
    // taken although the limit is 1. The backlog limit still applies.
    Fixture f(o, /*client=*/false);
    f.Feed(H(kWU, kFlagSyn, 1, 0));
    EXPECT_EQ(f.Feed(H(kWU, kFlagSyn, 3, 0)),
              (std::vector{Do(K::kAccept, 3), Do(K::kWakeWriters, 3)}));
  }
}

}  // namespace
}  // namespace tunnel::multiplex
