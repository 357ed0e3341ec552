// The open connection against a raw scripted server: the exact frames the client writes, how
// the byte-stream view reads what the server sends (well-formed or not), control frames and
// the close handshake from either side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "internal/websocket/errors.hpp"
#include "internal/websocket/test_peer.hpp"
#include "internal/websocket/websocket.hpp"

namespace tunnel::websocket {
namespace {

using namespace wstest;
using ::testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
std::string S(const Bytes& b, std::size_t n) {
  return std::string(b.begin(), b.begin() + static_cast<long>(n));
}

// The connection runs over an in-memory transport: no sockets, and "still pending" means
// pending after every ready handler has run, not after a pause.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    Drop();
    testsupport::ExpectNothingLeftRunning(ctx_);
  }

  // A fresh connection: the previous one (if any) is dropped.
  void Open(ConnOptions copts = {}, testsupport::PipeOptions popts = {}) {
    Drop();
    auto [client, server] = testsupport::MakeTransportPair(ctx_.get_executor(), popts);
    conn_ = Conn::Make(ctx_.get_executor(), client, {}, copts);
    view_ = conn_->ByteStreamView();
    peer_.emplace(ctx_.get_executor(), server);
  }
  void Drop() {
    if (peer_) peer_->Close();
    view_.reset();
    conn_.reset();
    peer_.reset();
    testsupport::RunReady(ctx_);
  }

  template <typename T>
  T Co(asio::awaitable<T> aw) {
    return RunCo(ctx_, std::move(aw));
  }
  // Starts aw; its result is collected later with Wait.
  template <typename T>
  std::future<T> Start(asio::awaitable<T> aw) {
    return asio::co_spawn(ctx_, std::move(aw), asio::use_future);
  }
  template <typename T>
  T Wait(std::future<T>& f) {
    return testsupport::RunUntilReady(ctx_, f, 20s);
  }
  // Still waiting once everything that could run has run.
  template <typename T>
  bool Pending(std::future<T>& f) {
    testsupport::RunReady(ctx_);
    return f.wait_for(0s) != std::future_status::ready;
  }

  void Send(const std::string& bytes) { ASSERT_TRUE(Co(peer_->Send(bytes))); }
  std::optional<ClientFrame> Next() { return Co(peer_->ReadFrame()); }
  base::IoResult Read(Bytes& buf) { return Co(view_->Read(buf)); }

  asio::io_context ctx_;
  std::optional<RawPeer> peer_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<base::ByteStream> view_;
};

TEST_F(ConnTest, EachWriteIsOneMaskedBinaryFrameInTheShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string length_bytes;  // the header between the opcode byte and the masking key
  };
  std::vector<Case> cases = {
      {0, "\x80"},
      {1, "\x81"},
      {125, "\xFD"},
      {126, std::string("\xFE\x00\x7E", 3)},
      {65535, "\xFE\xFF\xFF"},
      {65536, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
      {1 << 20, std::string("\xFF\x00\x00\x00\x00\x00\x10\x00\x00", 9)},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes msg(c.size);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes original = msg;
    auto fut = Start(view_->Write(msg));
    auto f = Next();
    auto r = Wait(fut);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, c.size);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82);
    ASSERT_EQ(f->header.size(), 1 + c.length_bytes.size() + 4);
    EXPECT_EQ(f->header.substr(1, c.length_bytes.size()), c.length_bytes);
    EXPECT_TRUE(f->masked);
    EXPECT_TRUE(f->payload == std::string(original.begin(), original.end()));
    EXPECT_EQ(msg, original);  // masking never touches the caller's bytes
    keys.push_back(f->header.substr(f->header.size() - 4));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "a masking key was reused";

  // Two writes, and a batch of three: one message each, never merged.
  Co(view_->Write(B("ab")));
  Co(view_->Write(B("cd")));
  Bytes x = B("x"), y = B(""), z = B("zz");
  std::vector<std::span<const std::uint8_t>> batch{x, y, z};
  auto r = Co(view_->WriteBatch(batch));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  for (const char* want : {"ab", "cd", "x", "", "zz"}) {
    auto f = Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82);
    EXPECT_EQ(f->payload, want);
  }
}

// The multiplexer hands over its callers' memory only for a batch the connection copies before
// anything else runs: once such a write has started, the caller's bytes may be gone while the
// frames still wait for the socket, and the server reads the original bytes, masked across
// every span boundary.
TEST_F(ConnTest, ABatchCopiedAtOnceOutlivesTheCallersBuffers) {
  testsupport::PipeOptions popts;
  popts.capacity = 1;  // every write after the first waits until the server reads
  Open({}, popts);
  const Bytes x = B("x");
  auto first = Start(view_->Write(x));
  EXPECT_FALSE(Pending(first));
  std::vector<Bytes> msgs;
  for (std::size_t size : {1u, 3u, 4u, 5u, 1000u, 0u, 50001u}) {
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(size + i * 11);
    msgs.push_back(std::move(m));
  }
  const std::vector<Bytes> originals = msgs;
  std::vector<std::span<const std::uint8_t>> batch(msgs.begin(), msgs.end());
  EXPECT_TRUE(view_->CopiesBatchAtOnce(batch));
  Bytes too_big(200 * 1024);
  std::vector<std::span<const std::uint8_t>> big{too_big};
  EXPECT_FALSE(view_->CopiesBatchAtOnce(big)) << "larger than the send buffer";

  auto fut = Start(view_->WriteBatch(batch));
  EXPECT_TRUE(Pending(fut));  // held back by the unread first message
  EXPECT_FALSE(view_->CopiesBatchAtOnce(batch)) << "another write is in progress";
  msgs.clear();  // the caller's bytes are gone
  msgs.shrink_to_fit();

  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "x");
  for (const Bytes& want : originals) {
    auto g = Next();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->b0, 0x82);
    EXPECT_TRUE(g->payload == std::string(want.begin(), want.end())) << want.size();
  }
  auto r = Wait(fut);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(view_->CopiesBatchAtOnce(batch));
}

TEST_F(ConnTest, ReadsStreamAMessageInPiecesOfTheCallersBuffer) {
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  Send(Frame(0x82, big));
  Bytes buf(4096);
  std::string got;
  std::vector<std::size_t> sizes;
  while (got.size() < big.size()) {
    auto r = Read(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    sizes.push_back(r.n);
    got += S(buf, r.n);
  }
  EXPECT_EQ(sizes.size(), 25u);
  EXPECT_EQ(sizes.back(), 1696u);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 4096u), 24);
  EXPECT_TRUE(got == big);
  EXPECT_FALSE(conn_->IsClosed());
}

TEST_F(ConnTest, FragmentsEmptyMessagesAndMaskedFramesFormOneRunOfBytes) {
  Send(Frame(0x82, "") +           // empty message: skipped
       Frame(0x02, "abc") +        // first fragment
       Frame(0x89, "p") +          // a ping between fragments
       Frame(0x00, "def") +        // continuation
       Frame(0x80, "gh") +         // last fragment
       Frame(0x82, "xyz", true));  // a masked frame is unmasked
  Bytes buf(64);
  std::string got;
  std::vector<std::string> reads;
  while (got.size() < 11) {
    auto r = Read(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_GT(r.n, 0u);
    reads.push_back(S(buf, r.n));
    got += reads.back();
  }
  EXPECT_EQ(got, "abcdefghxyz");
  EXPECT_THAT(reads, ::testing::ElementsAre("abc", "def", "gh", "xyz"));
  auto pong = Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "p");

  Bytes empty;
  auto r = Read(empty);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

TEST_F(ConnTest, PingIsAnsweredWhileAReadWaits) {
  Bytes buf(16);
  auto read = Start(view_->Read(buf));
  Send(Frame(0x89, "are you there"));
  auto pong = Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  EXPECT_EQ(pong->payload, "are you there");
  Send(Frame(0x8A, "unsolicited pong"));
  EXPECT_TRUE(Pending(read));
  Send(Frame(0x82, "data"));
  auto r = Wait(read);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(S(buf, r.n), "data");
}

TEST_F(ConnTest, ServerCloseIsEchoedAndEndsTheStream) {
  struct Case {
    std::string payload;
    std::string read_error;  // "" means end-of-stream
  };
  std::vector<Case> cases = {
      {ClosePayload(1000, "bye"), ""},
      {ClosePayload(1001, ""), ""},
      {ClosePayload(1011, "boom"),
       "failed to get reader: received close frame: status = StatusInternalError and reason = "
       "\"boom\""},
      {ClosePayload(4000, "app"),
       "failed to get reader: received close frame: status = StatusCode(4000) and reason = "
       "\"app\""},
      {"",
       "failed to get reader: received close frame: status = StatusNoStatusRcvd and reason = \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_error);
    Open();
    Bytes buf(16);
    auto read = Start(view_->Read(buf));
    Send(Frame(0x88, c.payload));
    auto echo = Next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->b0, 0x88);
    EXPECT_EQ(echo->payload, c.payload);
    EXPECT_FALSE(Co(peer_->ReadFrame())) << "the agent closes the TCP connection after its answer";
    for (int i = 0; i < 2; ++i) {  // and every later read gives the same
      auto r = i == 0 ? Wait(read) : Read(buf);
      EXPECT_EQ(r.n, 0u);
      if (c.read_error.empty()) {
        EXPECT_TRUE(base::Is(r.err, base::Errc::kEof)) << r.err.Message();
      } else {
        EXPECT_EQ(r.err.Message(), c.read_error);
      }
    }
    EXPECT_TRUE(conn_->IsClosed());
    auto w = Co(view_->Write(B("late")));
    EXPECT_EQ(w.err.Message(), "failed to write msg: use of closed network connection");
    auto err = Co(conn_->Close(1011, "closing"));
    EXPECT_TRUE(err) << "a close after the end reports that the connection is closed";
  }
}

TEST_F(ConnTest, CloseInsideAFragmentedMessageFailsTheRead) {
  Send(Frame(0x02, "ab") + Frame(0x88, ClosePayload(1000, "")));
  Bytes buf(16);
  auto r = Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(S(buf, r.n), "ab");
  r = Read(buf);
  EXPECT_EQ(r.err.Message(),
            "failed to read: received close frame: status = StatusNormalClosure and reason = \"\"");
}

TEST_F(ConnTest, ProtocolViolationsSendCloseWithTheTextAndFailTheRead) {
  struct Case {
    std::string bytes;
    std::string data_before;  // delivered before the violation is met
    std::string read_error;
    std::uint16_t close_status;  // of the first close frame the agent sends
    std::string close_reason;
  };
  const std::string ctl = "failed to get reader: failed to handle control frame ";
  std::vector<Case> cases = {
      // Frames without payload: bytes behind a violation would be taken for the next frame
      // while the close waits for the server's answer.
      {std::string("\x89\x7E\x00\x7E", 4), "",
       ctl + "opPing: received control frame payload with invalid length: 126", 1002,
       "received control frame payload with invalid length: 126"},
      {Frame(0x09, ""), "", ctl + "opPing: received fragmented control frame", 1002,
       "received fragmented control frame"},
      {Frame(0xC2, ""), "",
       "failed to get reader: received header with unexpected rsv bits set: true:false:false", 1002,
       "received header with unexpected rsv bits set: true:false:false"},
      {Frame(0xB2, ""), "",
       "failed to get reader: received header with unexpected rsv bits set: false:true:true", 1002,
       "received header with unexpected rsv bits set: false:true:true"},
      {Frame(0x83, ""), "", "failed to get reader: received unknown opcode opcode(3)", 1002,
       "received unknown opcode opcode(3)"},
      {Frame(0x8F, ""), "", "failed to get reader: received unknown opcode opcode(15)", 1002,
       "received unknown opcode opcode(15)"},
      {Frame(0x80, ""), "",
       "failed to get reader: received continuation frame without text or binary frame", 1002,
       "received continuation frame without text or binary frame"},
      {Frame(0x02, "a") + Frame(0x82, ""), "a",
       "failed to read: received new data message without finishing the previous message", 1002,
       "received new data message without finishing the previous message"},
      {Frame(0x88, "\x03"), "",
       ctl + "opClose: received invalid close payload: close payload \"\\x03\" too small, cannot "
             "even contain the 2 "
             "byte status code",
       1002,
       "received invalid close payload: close payload \"\\x03\" too small, cannot even contain the "
       "2 byte status code"},
      {Frame(0x88, ClosePayload(1005, "")), "",
       ctl + "opClose: received invalid close payload: invalid status code StatusNoStatusRcvd",
       1002, "received invalid close payload: invalid status code StatusNoStatusRcvd"},
      {Frame(0x88, ClosePayload(2999, "")), "",
       ctl + "opClose: received invalid close payload: invalid status code StatusCode(2999)", 1002,
       "received invalid close payload: invalid status code StatusCode(2999)"},
      // A negative length sends no close frame of its own: the first one is the view's close.
      {std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), "",
       "failed to get reader: received negative payload length: -9223372036854775808", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_error);
    Open();
    Send(c.bytes);
    Bytes buf(64);
    if (!c.data_before.empty()) {
      auto r = Read(buf);
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(S(buf, r.n), c.data_before);
    }
    auto r = Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), c.read_error);
    // The session shuts down and closes the view: no second close frame goes out, and the
    // agent waits for the server's answer before closing the TCP connection.
    auto closing = Start(view_->Close());
    auto f = Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    EXPECT_EQ(f->CloseStatus(), c.close_status);
    EXPECT_EQ(f->CloseReason(), c.close_reason);
    EXPECT_TRUE(Pending(closing));
    Send(Frame(0x88, ClosePayload(1002, "")));
    EXPECT_FALSE(Next()) << "nothing but the end of the connection follows";
    Wait(closing);
    EXPECT_TRUE(conn_->IsClosed());
  }
}

TEST_F(ConnTest, TextMessageClosesWithUnsupportedData) {
  const std::string text = "unexpected frame type read (expected MessageBinary): MessageText";
  Send(Frame(0x81, "hi"));
  Bytes buf(16);
  auto read = Start(view_->Read(buf));
  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  EXPECT_EQ(f->CloseStatus(), 1003);
  EXPECT_EQ(f->CloseReason(), text);
  // The whole text fits in a control frame: status and reason in the 7-bit length, masked.
  EXPECT_EQ(static_cast<std::uint8_t>(f->header[1]), 0x80 | (2 + text.size()));
  EXPECT_TRUE(Pending(read)) << "the read waits for the server's close frame";
  Send(Frame(0x88, ClosePayload(1003, "")));
  auto r = Wait(read);
  EXPECT_EQ(r.err.Message(), text);
  EXPECT_TRUE(base::Is(r.err, Errc::kTextMessage));
  EXPECT_FALSE(Next());
}

TEST_F(ConnTest, AgentCloseRunsTheHandshake) {
  auto closing = Start(conn_->Close(1011, "closing"));
  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.substr(0, 2), "\x88\x89");
  EXPECT_EQ(f->payload, std::string("\x03\xF3") + "closing");
  // Data that was already on its way is dropped; the answer ends the handshake.
  Send(Frame(0x82, "late data") + Frame(0x89, "late ping") +
       Frame(0x88, ClosePayload(1011, "closing")));
  auto err = Wait(closing);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(Next()) << "no pong after our close frame, then the end of the connection";
  EXPECT_TRUE(conn_->IsClosed());
  Bytes buf(16);
  auto r = Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(base::Is(r.err, base::Errc::kEof));
  EXPECT_EQ(Co(view_->Write(B("x"))).err.Message(),
            "failed to write msg: use of closed network connection");
}

TEST_F(ConnTest, SilentServerIsCutOffAfterTheCloseWait) {
  ConnOptions o;
  o.close_wait = 200ms;
  Open(o);
  auto closing = Start(conn_->Close(1011, "closing"));
  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseStatus(), 1011);
  Send(Frame(0x82, "ignored"));
  EXPECT_TRUE(Co(peer_->WaitEof(5000ms)));
  auto err = Wait(closing);
  EXPECT_TRUE(err);
  EXPECT_TRUE(conn_->IsClosed());
}

TEST_F(ConnTest, ConcurrentClosesSendOneCloseFrame) {
  struct Case {
    bool view_first;
    std::uint16_t status;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{false, 1011, "closing"}, {true, 1000, ""}}) {
    SCOPED_TRACE(c.view_first);
    Open();
    std::future<base::Error> start_close;
    std::future<void> view_close;
    if (c.view_first) {
      view_close = Start(view_->Close());
      start_close = Start(conn_->Close(1011, "closing"));
    } else {
      start_close = Start(conn_->Close(1011, "closing"));
      view_close = Start(view_->Close());
    }
    auto f = Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->CloseStatus(), c.status);
    EXPECT_EQ(f->CloseReason(), c.reason);
    EXPECT_TRUE(Pending(start_close));
    EXPECT_TRUE(Pending(view_close));
    Send(Frame(0x88, ClosePayload(c.status, c.reason)));
    EXPECT_FALSE(Next()) << "exactly one close frame";
    Wait(start_close);
    Wait(view_close);
  }
}

TEST_F(ConnTest, ViewCloseAbortsAReadInProgressWithoutACloseFrame) {
  Bytes buf(16);
  auto read = Start(view_->Read(buf));
  EXPECT_TRUE(Pending(read));
  auto closing = Start(view_->Close());
  auto r = Wait(read);
  EXPECT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("use of closed network connection"));
  Wait(closing);
  EXPECT_FALSE(Next()) << "the abort closed the connection before any close frame";
  // Start's close afterwards returns at once.
  EXPECT_TRUE(Co(conn_->Close(1011, "closing")));
  r = Read(buf);
  EXPECT_EQ(r.err.Message(), "failed to get reader: use of closed network connection");
}

// A transport whose every write fails, as a socket does once the peer has reset the connection.
class BrokenWrites final : public net::Transport {
 public:
  asio::awaitable<std::pair<net::error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t>) override {
    co_return std::pair{net::error_code(asio::error::operation_aborted), std::size_t{0}};
  }
  asio::awaitable<net::error_code> WriteAll(std::span<const asio::const_buffer>) override {
    ++writes;
    co_return net::error_code(asio::error::broken_pipe);
  }
  void Close() override { open = false; }
  bool IsOpen() const override { return open; }
  int writes = 0;
  bool open = true;
};

TEST_F(ConnTest, AFailedWriteCutsTheConnectionInsteadOfStartingACloseHandshake) {
  auto t = std::make_shared<BrokenWrites>();
  auto c = Conn::Make(ctx_.get_executor(), t, {}, {});
  auto v = c->ByteStreamView();
  const Bytes data = B("payload");
  base::IoResult w = Co(v->Write(data));
  ASSERT_TRUE(w.err);
  EXPECT_THAT(w.err.Message(), HasSubstr("Broken pipe"));
  EXPECT_FALSE(t->open);
  // Nothing more is tried on it: a close frame would only wait out its time limit.
  Co(v->Close());
  EXPECT_TRUE(Co(c->Close(1011, "done")));
  EXPECT_EQ(t->writes, 1);
}

TEST_F(ConnTest, ServerEndingTheConnectionFailsTheRead) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "failed to get reader: failed to read frame header: EOF"},
      {"\x82", "failed to get reader: failed to read frame header: unexpected EOF"},
      {std::string("\x82\x0A", 2) + "abc",
       "failed to read: failed to read frame payload: unexpected EOF"},
      {Frame(0x02, "ab"), "failed to read: failed to read frame header: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Open();
    Send(c.bytes);
    peer_->Close();
    Bytes buf(64);
    base::IoResult r;
    do {
      r = Read(buf);
    } while (!r.err);
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_FALSE(base::Is(r.err, base::Errc::kEof)) << "a dropped connection is no end-of-stream";
  }
}

}  // namespace
}  // namespace tunnel::websocket
