// The session as the peer sees it: exact bytes on the wire, log lines and session errors.
#include "internal/multiplex/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <system_error>

#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using asio::awaitable;
// Plays the peer of a session over an in-memory pipe and checks what comes out: raw frame bytes,
// log lines, stream states and the error the session ends with. Most tests call Start() and then
// pass Run() a coroutine that sends frames and drives the streams; by the time Run() returns the
// session has ended, so Err() and the logs can be checked as final. Tests that walk a table of
// cases build an io_context, a pipe and a session for each case and clear the shared logs_ first,
// so that no case sees another's state. Frames are 12-byte headers: version, type, two bytes of
// flags, four of stream identifier, four of length or value.
constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kData = FrameType::kData;

TEST_F(SessionTest, SendsNothingAtCreationAndAnswersPings) {
  Start();
  Run([&]() -> awaitable<void> {
    co_await Settle();
    EXPECT_EQ(peer_->Buffered(), 0u);
    // Type 2 is a ping, flag 1 its request and the last four bytes its value. The answer carries
    // flag 2 instead and echoes the 5.
    co_await Send(Hex("00 02 00 01 00 00 00 00 00 00 00 05"));
    co_await Expect(Hex("00 02 00 02 00 00 00 00 00 00 00 05"));
    // A request on a stream identifier is still answered, on identifier 0.
    co_await SendFrame(FrameType::kPing, kFlagSyn, 9, 0xdeadbeef);
    co_await Expect(Frame(FrameType::kPing, kFlagAck, 0, 0xdeadbeef));
  });
  // Nothing in the body ends the session, so plain EOF is what remains once the peer's side is
  // gone; other tests rely on the same ending.
  EXPECT_TRUE(base::Is(session_->Err(), base::Errc::kEof));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionTest, AcceptAcknowledgesStreamsInSynOrder) {
  Start();
  Run([&]() -> awaitable<void> {
    // Identifier 0, odd identifiers and a SYN on a Data frame are all taken as new streams.
    co_await SendFrame(kWU, kFlagSyn, 2, 0);
    // The length is 0, so no payload follows; the next header starts right after this one.
    co_await SendFrame(kData, kFlagSyn, 0, 0);
    co_await Send(Concat(Frame(kData, kFlagSyn, 7, 3), B("abc")));
    auto first = co_await AcceptOk();
    EXPECT_EQ(first->ID(), 2u);
    EXPECT_EQ(first->State(), StreamState::kEstablished);
    // A Window Update (type 1) with the ACK flag (2) and a window increase of 0. It is expected
    // only after the accept, because it is Accept() that acknowledges a stream.
    co_await Expect(Hex("00 01 00 02 00 00 00 02 00 00 00 00"));
    // The order is that of the SYN frames, 2, 0, 7, not that of the numbers.
    for (std::uint32_t id : std::array{0u, 7u}) {
      auto s = co_await AcceptOk();
      EXPECT_EQ(s->ID(), id);
      co_await Expect(Frame(kWU, kFlagAck, id, 0));
    }
  });
}

TEST_F(SessionTest, WritesHeaderAndPayloadAsTwoWrites) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    auto r = co_await s->Write(B("hello"));
    EXPECT_EQ(r.n, 5u);
    EXPECT_FALSE(r.err);
    // Type 0 is Data, no flags are set, and the length of 5 counts the payload alone, not the 12
    // header bytes.
    co_await Expect(Hex("00 00 00 00 00 00 00 02 00 00 00 05"));
    co_await Expect(B("hello"));
    // An empty write succeeds without sending so much as a Data frame of length 0, which the empty
    // pipe below confirms.
    r = co_await s->Write({});
    EXPECT_EQ(r.n, 0u);
    co_await Settle();
    EXPECT_EQ(peer_->Buffered(), 0u);
  });
}

TEST_F(SessionTest, ReadsFramesHoweverTheBytesAreSplit) {
  Start(FastOptions(), {.max_read = 1});
  Run([&]() -> awaitable<void> {
    // Two frames in one write, read one byte at a time; an unknown flag bit is ignored.
    co_await Send(Concat(Frame(kWU, kFlagSyn | 0x10, 4, 0),
                         Concat(Frame(kData, 0x10, 4, 4), B("\x01\x02\x03\x04"))));
    auto s = co_await AcceptOk();
    co_await Expect(Frame(kWU, kFlagAck, 4, 0));
    // A header that arrives in two writes.
    Bytes fin = Frame(kWU, kFlagFin, 4, 0);
    // Five of the 12 bytes end the first write inside the stream identifier. Settling in between
    // lets the session take the partial header before the rest arrives, so it has to keep those
    // bytes across reads.
    co_await Send(Bytes(fin.begin(), fin.begin() + 5));
    co_await Settle();
    co_await Send(Bytes(fin.begin() + 5, fin.end()));
    auto [data, err] = co_await ReadAll(*s, 100);
    EXPECT_EQ(data, (B("\x01\x02\x03\x04")));
    EXPECT_TRUE(base::Is(err, base::Errc::kEof));
  });
  EXPECT_TRUE(logs_.empty());
}

// The peer ends its side first, so our close completes the stream at once: the FIN goes out, the
// state is kClosed and there is no peer FIN left to wait for.
TEST_F(SessionTest, CloseAfterPeerFinFreesTheIdentifierBeforeTheHalfClose) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(4);
    co_await SendFrame(kWU, kFlagFin, 4, 0);
    auto r = co_await s->Read(buf8_);
    EXPECT_TRUE(base::Is(r.err, base::Errc::kEof));
    co_await s->Close();
    co_await Expect(Hex("00 01 00 04 00 00 00 04 00 00 00 00"));
    EXPECT_EQ(s->State(), StreamState::kClosed);
    co_await s->Close();  // nothing more
    // Reusing the identifier right away opens a new stream; the old one hears nothing.
    co_await SendFrame(kWU, kFlagSyn, 4, 0);
    auto again = co_await AcceptOk();
    co_await Expect(Frame(kWU, kFlagAck, 4, 0));
    EXPECT_NE(again.get(), s.get());
    // Settling gives a stray frame from the second Close() or from the old stream time to show up
    // before the pipe is checked.
    co_await Settle();
    EXPECT_EQ(peer_->Buffered(), 0u);
  });
  EXPECT_TRUE(base::Is(session_->Err(), base::Errc::kEof)) << session_->Err().Message();
}

TEST_F(SessionTest, LocalCloseWaitsForPeerFinOrResetsAfterTheCloseTimeout) {
  Start();
  Run([&]() -> awaitable<void> {
    auto a = co_await OpenFromPeer(2);
    auto b = co_await OpenFromPeer(4);
    co_await a->Close();
    co_await a->Close();  // one half-close for two closes
    co_await Expect(Frame(kWU, kFlagFin, 2, 0));
    co_await b->Close();
    co_await Expect(Frame(kWU, kFlagFin, 4, 0));
    auto w = co_await a->Write(B("\x01"));
    // After our own close the message is "stream closed"; "connection reset" is kept for streams
    // ended by RST. Callers can tell the two apart.
    EXPECT_EQ(w.err.Message(), "stream closed");
    // The peer's FIN stops b's timer: nothing more is sent for it.
    co_await SendFrame(kWU, kFlagFin, 4, 0);
    // a gets no FIN: after the close time-out it is reset and leaves the table.
    co_await Expect(Hex("00 01 00 08 00 00 00 02 00 00 00 00"));
    EXPECT_EQ(a->State(), StreamState::kClosed);
    EXPECT_EQ(b->State(), StreamState::kClosed);
    // b was closed right after a, so a timer still running for b would fire shortly after a's. The
    // sleep gives such a late RST time to appear.
    co_await Sleep(300ms);
    EXPECT_EQ(peer_->Buffered(), 0u);
    EXPECT_EQ(session_->NumStreams(), 0u);
    // Stream 2 has left the table, so this window increase of 10 finds no stream. It is logged and
    // gets no answer, and the session goes on.
    co_await SendFrame(kWU, 0, 2, 10);
  });
  EXPECT_TRUE(
      Logged("[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:2 Length:10"));
}

TEST_F(SessionTest, FullBacklogResetsTheNewStream) {
  Options o = FastOptions();
  // Streams 2 and 4 fill the two places because nothing accepts them yet, so 6 is the first to be
  // refused.
  o.accept_backlog = 2;
  Start(o);
  Run([&]() -> awaitable<void> {
    co_await SendFrame(kWU, kFlagSyn, 2, 0);
    co_await SendFrame(kWU, kFlagSyn, 4, 0);
    co_await SendFrame(kWU, kFlagSyn, 6, 0);
    co_await Expect(Hex("00 01 00 08 00 00 00 06 00 00 00 00"));
    // A refused stream's payload still has to be read off the connection. If the three bytes
    // stayed there, they would be taken for the start of the next header.
    co_await Send(Concat(Frame(kData, kFlagSyn, 8, 3), B("\x01\x02\x03")));
    co_await Expect(Frame(kWU, kFlagRst, 8, 0));
    // The session goes on: the waiting streams are still accepted, and the refused identifiers
    // are free again.
    EXPECT_EQ((co_await AcceptOk())->ID(), 2u);
    co_await Expect(Frame(kWU, kFlagAck, 2, 0));
    // Accepting stream 2 has freed one of the two places, so the same identifier that was refused
    // before now gets in behind stream 4.
    co_await SendFrame(kWU, kFlagSyn, 6, 0);
    EXPECT_EQ((co_await AcceptOk())->ID(), 4u);
    co_await Expect(Frame(kWU, kFlagAck, 4, 0));
    EXPECT_EQ((co_await AcceptOk())->ID(), 6u);
    co_await Expect(Frame(kWU, kFlagAck, 6, 0));
  });
  // Each refusal logs two lines, since the frame is still handled after its stream was turned
  // away. The SYN for 6 has no payload and is reported as a frame for a missing stream; the one
  // for 8 brings three bytes and is reported as discarded data.
  EXPECT_EQ(logs_,
            (std::vector<std::string>{
                "[WARN] corvel: backlog exceeded, forcing connection reset",
                "[WARN] corvel: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:6 Length:0",
                "[WARN] corvel: backlog exceeded, forcing connection reset",
                "[WARN] corvel: Discarding data for stream: 8",
            }));
}

TEST_F(SessionTest, ProtocolErrorsSendGoAwayAndEndTheSession) {
  struct Case {
    const char* name;
    // Written in order, one write per frame. The last one breaks the protocol; those before it
    // only bring the stream into the state where it does.
    std::vector<Bytes> frames;
    std::string error;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"duplicate SYN",
       {Frame(kWU, kFlagSyn, 2, 0), Frame(kData, kFlagSyn, 2, 0)},
       "duplicate stream initiated",
       {"[ERR] corvel: duplicate stream declared"}},
      {"second FIN",
       {Frame(kWU, kFlagSyn, 2, 0), Frame(kWU, kFlagFin, 2, 0),
        Frame(kData, kFlagFin | kFlagRst, 2, 0)},
       "unexpected flag",
       {"[ERR] corvel: unexpected FIN flag in state 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [agent, peer] = testsupport::MakePipe(ctx.get_executor());
    auto [session, err] = Session::Client(ctx.get_executor(), agent, FastOptions());
    logs_.clear();
    // The pipe end and the session are captured by value so that they live as long as the
    // coroutine. The rest may be captured by reference because the context runs within this pass
    // of the loop.
    asio::co_spawn(
        ctx,
        [&, peer = peer, session = session]() -> awaitable<void> {
          for (const auto& f : c.frames) co_await peer->Write(f);
          auto [msg, e] = co_await peer->ReadMessage();
          // Type 3 is Go Away, and the 1 in the length field is its code, a protocol error. It has
          // to reach the peer although the session is already ending.
          EXPECT_EQ(msg, Hex("00 03 00 00 00 00 00 00 00 00 00 01"));
          co_await session->Wait();
          // Accepting after the end does not wait: it returns the error that ended the session,
          // the same one Err() gives.
          auto [s, accept_err] = co_await session->Accept();
          EXPECT_EQ(accept_err.Message(), c.error);
        },
        asio::detached);
    ctx.run_for(30s);
    // run_for() returns early only when no work is left. A context that is not stopped after 30
    // seconds means some task of the session or the test still waits, so this check catches hangs.
    EXPECT_TRUE(ctx.stopped());
    EXPECT_EQ(session->Err().Message(), c.error);
    EXPECT_EQ(logs_, c.logs);
  }
}

TEST_F(SessionTest, GoAwayCodes) {
  struct Case {
    // Travels in the header's length field; no payload follows a Go Away.
    std::uint32_t code;
    std::string error;  // empty: the session goes on
    std::string log;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "corvel protocol error", "[ERR] corvel: received protocol error go away"},
      {2, "remote corvel internal error", "[ERR] corvel: received internal error go away"},
      {7, "unexpected go away received", "[ERR] corvel: received unexpected go away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    asio::io_context ctx;
    auto [agent, peer] = testsupport::MakePipe(ctx.get_executor());
    auto [session, err] = Session::Client(ctx.get_executor(), agent, FastOptions());
    logs_.clear();
    asio::co_spawn(
        ctx,
        [&, peer = peer, session = session]() -> awaitable<void> {
          co_await peer->Write(Frame(FrameType::kGoAway, 0, 0, c.code));
          // Sent in every case, but only code 0 leaves a session running to take it. That is how
          // the test shows that a normal Go Away does not stop the peer from opening streams.
          co_await peer->Write(Frame(kWU, kFlagSyn, 2, 0));
          if (c.error.empty()) {
            auto [s, e] = co_await session->Accept();
            EXPECT_FALSE(e);
            // After a normal Go Away nothing else would end the session, and the Wait() below
            // would not return.
            co_await peer->Close();
          }
          co_await session->Wait();
        },
        asio::detached);
    ctx.run_for(30s);
    EXPECT_TRUE(ctx.stopped());
    EXPECT_EQ(session->Err().Message(), c.error.empty() ? "EOF" : c.error);
    EXPECT_EQ(logs_, c.log.empty() ? std::vector<std::string>{} : std::vector{c.log});
    // No Go Away is sent in answer.
    EXPECT_EQ(peer->Buffered(), c.error.empty() ? 12u : 0u);
  }
}

TEST_F(SessionTest, HeaderChecksAndTransportEnd) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"version",
       Hex("01 00 00 00 00 00 00 02 00 00 00 00"),
       "invalid protocol version",
       {"[ERR] corvel: Invalid protocol version: 1"}},
      {"type", Hex("00 04 00 00 00 00 00 02 00 00 00 00"), "invalid msg type", {}},
      {"end at boundary", Frame(kWU, kFlagSyn, 2, 0), "EOF", {}},
      {"end inside header",
       Hex("00 01 00 01 00"),
       "unexpected EOF",
       {"[ERR] corvel: Failed to read header: unexpected EOF"}},
      // The transport ends inside a payload: the session ends as at a boundary.
      {"end inside payload", Concat(Frame(kData, kFlagSyn, 2, 10), B("\x01\x02\x03")), "EOF", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [agent, peer] = testsupport::MakePipe(ctx.get_executor());
    auto [session, err] = Session::Client(ctx.get_executor(), agent, FastOptions());
    logs_.clear();
    asio::co_spawn(
        ctx,
        [&, peer = peer, session = session]() -> awaitable<void> {
          co_await peer->Write(c.bytes);
          // Ends the peer's sending side, so the session reads exactly the bytes of the case and
          // then the end of the transport. The version and type cases fail on the header itself,
          // before that end matters.
          peer->CloseWrite();
          co_await session->Wait();
        },
        asio::detached);
    ctx.run_for(30s);
    EXPECT_TRUE(ctx.stopped());
    EXPECT_EQ(session->Err().Message(), c.error);
    EXPECT_EQ(logs_, c.logs);
    // Bad headers end the session without a Go Away, unlike the duplicate SYN and the second FIN
    // above. The stream opened at the boundary was not accepted, so no acknowledgement is buffered
    // either.
    EXPECT_EQ(peer->Buffered(), 0u);
  }
}

TEST_F(SessionTest, ReadFailureIsLoggedUnlessTheConnectionWasClosed) {
  // The kind of the error decides, wherever it sits in the cause chain; its text does not.
  struct Case {
    base::Error err;
    // Whether the failure goes unlogged. The session ends with the error in both cases.
    bool quiet;
  };
  const Case cases[] = {
      {base::Error("read: broken link"), false},
      {base::ErrClosed(), true},
      {base::Error::Wrap("failed to get reader", base::ErrClosed()), true},
      {base::Error::Wrap(
           "read", base::Error::FromCode(std::error_code(ECONNRESET, std::system_category()))),
       true},
      // Words alone do not make an error quiet.
      {base::Error("read: connection reset by peer"), false},
      {base::Error("read: tunnel closed by proxy"), false},
  };
  for (const auto& c : cases) {
    const std::string text = c.err.Message();
    SCOPED_TRACE(text);
    asio::io_context ctx;
    auto [agent, peer] = testsupport::MakePipe(ctx.get_executor());
    auto [session, err] = Session::Client(ctx.get_executor(), agent, FastOptions());
    logs_.clear();
    // Set before the context first runs, so the session's first read already fails and no
    // coroutine is needed to play the peer.
    agent->FailReads(c.err);
    ctx.run_for(30s);
    EXPECT_TRUE(ctx.stopped());
    // The error is kept as it came, with its full chain of causes; being quiet affects only the
    // log.
    EXPECT_EQ(session->Err().Message(), text);
    EXPECT_EQ(logs_,
              c.quiet ? std::vector<std::string>{}
                      : std::vector<std::string>{"[ERR] corvel: Failed to read header: " + text});
  }
}

TEST_F(SessionTest, WriteFailureEndsTheSession) {
  Start();
  std::shared_ptr<Stream> s;
  Run([&]() -> awaitable<void> {
    s = co_await OpenFromPeer(2);
    // Set only after the stream is open, because opening it needs a working write for the
    // acknowledgement.
    agent_->FailWrites(base::Error("write: broken pipe"));
    auto r = co_await s->Write(B("\x01\x02\x03"));
    EXPECT_EQ(r.err.Message(), "write: broken pipe");
    EXPECT_EQ(r.n, 0u);
    // The failure is the session's, not just the stream's: an accept, which writes nothing here,
    // reports the same error.
    auto [none, err] = co_await session_->Accept();
    EXPECT_EQ(err.Message(), "write: broken pipe");
  });
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"[ERR] corvel: Failed to write header: write: broken pipe"}));
  // The stream was open when the write failed. It is the end of the session that moved it to
  // kClosed.
  EXPECT_EQ(s->State(), StreamState::kClosed);
}

TEST_F(SessionTest, AckFromThePeerIsLoggedAndOtherwiseIgnored) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    // The peer opened stream 2 itself, so no SYN of ours waits for an acknowledgement. This ACK
    // therefore logs the two error lines below but changes nothing.
    co_await SendFrame(kData, kFlagAck, 2, 0);
    // An empty Data frame on an open stream is legal and leaves no log line. The same frame for
    // the unknown stream 3 is reported.
    co_await SendFrame(kData, 0, 2, 0);
    co_await SendFrame(kData, 0, 3, 0);
    co_await SendFrame(kData, 0, 3, 2);
    // The payload the header above announced, sent in a write of its own, so the discarding has to
    // wait for bytes that are not there yet.
    co_await Send(B("\x09\x09"));
    co_await Settle();
    EXPECT_EQ(s->State(), StreamState::kEstablished);
  });
  EXPECT_EQ(logs_,
            (std::vector<std::string>{
                "[ERR] corvel: established stream without inflight SYN (no tracking entry)",
                "[ERR] corvel: established stream without inflight SYN (didn't have semaphore)",
                "[WARN] corvel: frame for missing stream: Vsn:0 Type:0 Flags:0 StreamID:3 Length:0",
                "[WARN] corvel: Discarding data for stream: 3",
            }));
  // Shows that both stray bytes were skipped. Had they been taken as the start of a header, the
  // session would not have ended with a plain EOF.
  EXPECT_EQ(session_->Err().Message(), "EOF");
}

TEST_F(SessionTest, StreamsEndedBeforeAcceptAreHandedOutWithoutAck) {
  Start();
  Run([&]() -> awaitable<void> {
    co_await Send(Concat(Frame(kData, kFlagSyn, 2, 2), B("hi")));
    co_await SendFrame(kWU, kFlagFin, 2, 0);
    co_await Send(Concat(Frame(kData, kFlagSyn, 4, 2), B("no")));
    co_await SendFrame(kWU, kFlagRst, 4, 0);
    auto fin = co_await AcceptOk();
    auto rst = co_await AcceptOk();
    // A FIN lets the bytes sent before it be read first. For the other stream the RST throws the
    // buffered "no" away, and its read fails with n at 0.
    auto [data, err] = co_await ReadAll(*fin, 10);
    EXPECT_EQ(data, (B("hi")));
    EXPECT_TRUE(base::Is(err, base::Errc::kEof));
    auto r = co_await rst->Read(buf8_);
    EXPECT_EQ(r.err.Message(), "connection reset");
    EXPECT_EQ(r.n, 0u);
    auto w = co_await rst->Write(B("\x01"));
    EXPECT_EQ(w.err.Message(), "connection reset");
    co_await rst->Close();
    co_await Settle();
    // Neither the two accepts nor the Close() sent a frame: both streams had been ended by the
    // peer before they were handed out, and a reset stream has nothing left to close.
    EXPECT_EQ(peer_->Buffered(), 0u);
  });
}

TEST_F(SessionTest, SessionEndClosesOpenStreams) {
  Start();
  std::shared_ptr<Stream> a, b;
  Run([&]() -> awaitable<void> {
    a = co_await OpenFromPeer(2);
    b = co_await OpenFromPeer(4);
    // Leaves b half-closed, with its close timer pending when the session ends. The three streams
    // so cover unread data, a half-close and a waiting read.
    co_await b->Close();
    co_await Expect(Frame(kWU, kFlagFin, 4, 0));
    co_await Send(Concat(Frame(kData, 0, 2, 3), B("\x07\x08\x09")));
    // A read waiting on the other stream is woken by the end.
    co_await Send(Frame(kWU, kFlagSyn, 6, 0));
    auto c = co_await AcceptOk();
    co_await Expect(Frame(kWU, kFlagAck, 6, 0));
    // Runs the read as a coroutine of its own. Settling and finding it not done proves that it
    // really waits before the transport ends.
    Started pending(ctx_.get_executor(), c->Read(buf8_));
    co_await Settle();
    EXPECT_FALSE(pending.Done());
    peer_->CloseWrite();
    auto r = co_await pending.Result();
    EXPECT_TRUE(base::Is(r.err, base::Errc::kEof));
    co_await session_->Wait();
    // The 2 is the size of each read, not a limit on the total: all three bytes come back. Data
    // that arrived before the session ended stays readable after it.
    auto [data, err] = co_await ReadAll(*a, 2);
    EXPECT_EQ(data, (B("\x07\x08\x09")));
    EXPECT_TRUE(base::Is(err, base::Errc::kEof));
    auto w = co_await a->Write(B("\x01"));
    EXPECT_EQ(w.err.Message(), "stream closed");
    co_await a->Close();
    auto [none, accept_err] = co_await session_->Accept();
    EXPECT_EQ(accept_err.Message(), "EOF");
  });
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionTest, KeepalivePingsCountFromZero) {
  Options o = FastOptions();
  o.enable_keepalive = true;
  o.keepalive_interval = 30ms;
  // The answers come at once; the wait for them is long so that a slow machine cannot miss it.
  o.connection_write_timeout = 10s;
  Start(o);
  Run([&]() -> awaitable<void> {
    for (std::uint32_t v = 0; v < 4; ++v) {
      co_await Expect(Frame(FrameType::kPing, kFlagSyn, 0, v));
      // A wrong value is ignored; the right one answers the ping.
      co_await SendFrame(FrameType::kPing, kFlagAck, 0, v + 100);
      // A new ping goes out only once the previous one is answered, so the next pass sees v + 1
      // only if this value was matched and the wrong one did not disturb it.
      co_await SendFrame(FrameType::kPing, kFlagAck, 0, v);
    }
  });
  EXPECT_EQ(session_->Err().Message(), "EOF");
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionTest, UnansweredKeepaliveEndsTheSession) {
  Options o = FastOptions();
  o.enable_keepalive = true;
  o.keepalive_interval = 20ms;
  // Long enough that the peer's own ping below is surely answered before ours gives up.
  o.connection_write_timeout = 2s;
  Start(o);
  Run([&]() -> awaitable<void> {
    co_await Expect(Frame(FrameType::kPing, kFlagSyn, 0, 0));
    // The peer's own ping is still answered while ours waits.
    co_await SendFrame(FrameType::kPing, kFlagSyn, 0, 3);
    co_await Expect(Frame(FrameType::kPing, kFlagAck, 0, 3));
    // Our ping gets no answer. The clock goes on ticking every 20 ms, but no second ping is sent
    // while one waits; after the 2 s write time-out the session ends.
    co_await session_->Wait();
    auto [s, err] = co_await session_->Accept();
    EXPECT_EQ(err.Message(), "keepalive timeout");
  });
  EXPECT_EQ(session_->Err().Message(), "keepalive timeout");
  // The reason names the missing answer, since the ping itself was written. A ping that could not
  // be written logs "connection write timeout" instead, though the session error is the same.
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"[ERR] corvel: keepalive failed: i/o deadline reached"}));
}

TEST_F(SessionTest, WriteTimeoutLeavesTheSessionRunningAndTheFrameQueued) {
  Start(FastOptions(), {.capacity = 64});
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    // The peer stops reading: the first write fills the pipe, the next cannot be written.
    Bytes first = Pattern(100, 1), second = Pattern(50, 2);
    // Header and payload come to 12 + 100 = 112 bytes, more than the capacity of 64, yet the write
    // completes with nobody reading. Only the next one finds no room.
    auto r1 = co_await s->Write(first);
    EXPECT_FALSE(r1.err);
    auto r2 = co_await s->Write(second);
    EXPECT_EQ(r2.err.Message(), "connection write timeout");
    // An n of 0 after a time-out does not mean the bytes stay unsent: the frame remains queued and
    // reaches the peer later, so writing the same bytes again would send them twice.
    EXPECT_EQ(r2.n, 0u);
    EXPECT_FALSE(session_->IsClosed());
    // Once the peer reads again, the late frame still arrives whole.
    co_await Expect(Frame(kData, 0, 2, 100));
    co_await Expect(first);
    co_await Expect(Frame(kData, 0, 2, 50));
    co_await Expect(second);
    auto r3 = co_await s->Write(B("\x01"));
    EXPECT_FALSE(r3.err);
    co_await Expect(Frame(kData, 0, 2, 1));
    co_await Expect(B("\x01"));
  });
  EXPECT_EQ(session_->Err().Message(), "EOF");
}

TEST_F(SessionTest, InvalidOptionsAreRefused) {
  asio::io_context ctx;
  auto [a, b] = testsupport::MakePipe(ctx.get_executor());
  // Each entry starts from options that work and gets one bad value, so each refusal can be put
  // down to a single field.
  Options bad[4] = {FastOptions(), FastOptions(), FastOptions(), FastOptions()};
  bad[0].accept_backlog = 0;
  bad[1].keepalive_interval = 0ms;
  bad[2].max_stream_window = 1000;
  bad[3].max_incoming_streams = 0;
  for (const auto& o : bad) {
    auto [s, err] = Session::Client(ctx.get_executor(), a, o);
    // No session is made at all on failure, so callers must check the error before using the
    // pointer.
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(base::Is(err, Errc::kInvalidOptions));
  }
}

}  // namespace
}  // namespace tunnel::multiplex

namespace tunnel::multiplex {
namespace {

using asio::awaitable;

// Accepting, reading, writing and closing from four coroutines at once, on one stream.
TEST_F(SessionTest, AcceptReadWriteAndCloseFromDifferentCoroutines) {
  Start();
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    // Ten bytes more than the peer's initial window allows, so the writer sends one full window
    // and then has to wait for the last ten.
    Bytes big = Pattern(kInitialStreamWindow + 10, 1);
    Started writer(ctx_.get_executor(), s->Write(big));
    Started reader(ctx_.get_executor(), ReadAll(*s, 100));
    Started acceptor(ctx_.get_executor(), session_->Accept());
    co_await Expect(Frame(FrameType::kData, 0, 2, kInitialStreamWindow));
    co_await Expect(Bytes(big.begin(), big.begin() + kInitialStreamWindow));
    co_await Settle();
    EXPECT_FALSE(writer.Done());  // out of window
    EXPECT_FALSE(reader.Done());
    EXPECT_FALSE(acceptor.Done());
    // Closing wakes the writer, which gives up with what it had sent.
    Started closer(ctx_.get_executor(), [s]() -> awaitable<bool> {
      co_await s->Close();
      co_return true;
    }());
    auto w = co_await writer.Result();
    // A failed write still reports how much went out, here the full window; the ten bytes left
    // over are not sent.
    EXPECT_EQ(w.n, kInitialStreamWindow);
    EXPECT_EQ(w.err.Message(), "stream closed");
    co_await Expect(Frame(FrameType::kWindowUpdate, kFlagFin, 2, 0));
    co_await closer.Result();
    // The reader goes on after our close, until the peer's FIN.
    co_await Send(Concat(Frame(FrameType::kData, kFlagFin, 2, 3), B("xyz")));
    // The FIN came on the same frame as the payload, yet the reader gets "xyz" before the end: a
    // FIN must not end reads while its frame's bytes are still being stored.
    auto [data, err] = co_await reader.Result();
    EXPECT_EQ(data, B("xyz"));
    EXPECT_TRUE(base::Is(err, base::Errc::kEof));
    EXPECT_EQ(s->State(), StreamState::kClosed);
    // Both sides have now sent a FIN, so the stream leaves the table at once, without waiting for
    // the close timer.
    EXPECT_EQ(session_->NumStreams(), 0u);
    // The waiting accept takes the next stream.
    co_await SendFrame(FrameType::kWindowUpdate, kFlagSyn, 4, 0);
    auto [next, accept_err] = co_await acceptor.Result();
    EXPECT_FALSE(accept_err);
    EXPECT_EQ(next->ID(), 4u);
    co_await Expect(Frame(FrameType::kWindowUpdate, kFlagAck, 4, 0));
  });
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionTest, FlagsApplyInTheOrderAckFinRst) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    StreamState state;
    std::string read;  // what a read then gives
    std::vector<std::string> logs;
  };
  const std::string ack1 =
      "[ERR] corvel: established stream without inflight SYN (no tracking entry)";
  const std::string ack2 =
      "[ERR] corvel: established stream without inflight SYN (didn't have semaphore)";
  // The state shows which flag had the last word: an RST wins over a FIN on the same frame. The
  // ACK adds only its two log lines, as the peer opened the stream itself.
  const Case cases[] = {
      {"FIN then RST", kFlagFin | kFlagRst, StreamState::kReset, "connection reset", {}},
      {"ACK then FIN", kFlagAck | kFlagFin, StreamState::kRemoteClose, "EOF", {ack1, ack2}},
      {"ACK then RST", kFlagAck | kFlagRst, StreamState::kReset, "connection reset", {ack1, ack2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [agent, peer] = testsupport::MakePipe(ctx.get_executor());
    auto [session, err] = Session::Client(ctx.get_executor(), agent, FastOptions());
    logs_.clear();
    asio::co_spawn(
        ctx,
        [&, peer = peer, session = session]() -> awaitable<void> {
          co_await peer->Write(Frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0));
          auto [s, e] = co_await session->Accept();
          // Takes the acknowledgement of the accepted stream out of the pipe.
          co_await peer->ReadMessage();
          co_await peer->Write(Frame(FrameType::kWindowUpdate, c.flags, 2, 0));
          auto r = co_await s->Read(buf8_);
          EXPECT_EQ(r.err.Message(), c.read);
          // Checked after the read on purpose: the read returns only once the session has handled
          // the frame with the flags, whereas the peer's write may finish before that.
          EXPECT_EQ(s->State(), c.state);
          co_await peer->Close();
          co_await session->Wait();
        },
        asio::detached);
    ctx.run_for(30s);
    EXPECT_TRUE(ctx.stopped());
    EXPECT_EQ(session->Err().Message(), "EOF");
    EXPECT_EQ(logs_, c.logs);
  }
}

TEST_F(SessionTest, KeepalivePingThatCannotBeWrittenEndsTheSession) {
  Options o = FastOptions();
  o.enable_keepalive = true;
  // The first ping is due well after the data below has filled the pipe, however slow the
  // machine; its write then times out.
  o.keepalive_interval = 1s;
  o.connection_write_timeout = 1s;
  Start(o, {.capacity = 64});
  Run([&]() -> awaitable<void> {
    auto s = co_await OpenFromPeer(2);
    // The peer stops reading once the pipe is full: the ping cannot go out.
    auto w = co_await s->Write(Pattern(100));
    EXPECT_FALSE(w.err);
    co_await session_->Wait();
  });
  EXPECT_EQ(session_->Err().Message(), "keepalive timeout");
  // The cause differs from that of an unanswered ping: this one was still stuck behind the full
  // pipe when its second ran out. Err() says "keepalive timeout" for both.
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"[ERR] corvel: keepalive failed: connection write timeout"}));
}

}  // namespace
}  // namespace tunnel::multiplex

namespace tunnel::multiplex {
namespace {

// An io_context torn down while the session and its users are still waiting (as a program
// or a test that simply stops) must free everything and leave nothing dangling.
TEST(SessionTeardownTest, DestroyingTheContextMidSessionFreesEverything) {
  // Declared outside the block and holding no ownership, so it can tell after the context is gone
  // whether the session was really freed.
  std::weak_ptr<Session> weak;
  {
    // Declared first in the block and so destroyed last. The local handles go before it, and what
    // then still holds the session are the suspended coroutines that the context destroys.
    asio::io_context ctx;
    auto [agent, peer] = testsupport::MakePipe(ctx.get_executor(), {.capacity = 64});
    auto [session, err] = Session::Client(ctx.get_executor(), agent);
    weak = session;
    asio::co_spawn(
        ctx,
        [peer = peer, session = session]() -> asio::awaitable<void> {
          co_await peer->Write(Frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0));
          // Only stream 2 is accepted; this one stays in the backlog, so the teardown also covers
          // a stream nobody has taken.
          co_await peer->Write(Frame(FrameType::kWindowUpdate, kFlagSyn, 4, 0));
          auto [s, e] = co_await session->Accept();
          // The pipe fills up: this write's frame waits in the queue, and a read waits.
          Bytes big = Pattern(1000);
          asio::co_spawn(co_await asio::this_coro::executor, s->Write(big), asio::detached);
          co_await s->Read(std::span(big).first(10));
        },
        asio::detached);
    // Long enough for the coroutines to reach their waits. It returns with work still pending,
    // which is the situation under test.
    ctx.run_for(100ms);
    EXPECT_FALSE(session->IsClosed());
  }
  // Streams and tasks hold shared pointers to the session. If any of them formed a cycle that
  // outlived the context, the session would still exist here.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tunnel::multiplex
