// The opening of the control connection against a raw scripted server on loopback: what the
// upgrade request carries, every way the answer can be refused, redirects and time limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <vector>

#include "internal/websocket/test_peer.hpp"
#include "internal/websocket/websocket.hpp"
#include "tests/support/env.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::websocket {
namespace {

using namespace wstest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::Rethrow;

// Drives the client's opening handshake against scripted servers that live on the same io_context.
// A test queues its server coroutine with Serve and then calls DialWith, which runs the context
// until Dial has a result, so server and client take turns and share plain local variables. Dial
// can return while a server coroutine is still waiting for the connection to end, which is why
// tests that look at the server's side, or reuse it in a loop, run the context further with
// RunUntil or Settle. The ControlUrlTest cases at the end need no network and check the URL, host
// and key helpers directly.
class HandshakeTest : public ::testing::Test {
 protected:
  // The system picks the port when server_ binds, so the address can only be put together at run
  // time.
  std::string Url(const std::string& path = "/_control") const {
    return "ws://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  // The callable itself goes to co_spawn, not the awaitable it would return. A lambda coroutine
  // reaches its captures through the closure object, and co_spawn keeps that object alive as long
  // as the coroutine runs; spawning f() would leave the captures dangling at the first suspension.
  // Nothing in the script runs until the context does.
  template <typename F>
  void Serve(F f) {
    asio::co_spawn(ctx_, std::move(f), Rethrow);
  }
  std::pair<std::shared_ptr<Conn>, base::Error> DialWith(DialOptions o) {
    return RunCo(ctx_, Dial(ctx_.get_executor(), std::move(o)));
  }

  // Declared before server_, whose acceptor is built on this context's executor and must be
  // destroyed before it.
  asio::io_context ctx_;
  RawServer server_{ctx_.get_executor()};
};

TEST_F(HandshakeTest, RequestCarriesTheUpgradeAndTunnelHeaders) {
  std::vector<std::string> requests;
  Serve([&]() -> asio::awaitable<void> {
    // Two connections, one for each dial, so that the keys of two separate opens can be compared.
    for (int i = 0; i < 2; ++i) {
      auto peer = co_await server_.AcceptPeer();
      requests.push_back(co_await peer.ReadRequest());
      // The reference into the vector stays valid during the wait, because the next push_back
      // comes only in the next round.
      co_await peer.Accept(requests.back());
    }
  });
  auto o = DirectOptions(Url());
  // Blanks of both kinds, on both sides, so trimming only spaces or only one end would show.
  o.subdomain = "  demo\t";
  auto [conn, err] = DialWith(o);
  ASSERT_FALSE(err) << err.Message();
  auto [conn2, err2] = DialWith(o);
  ASSERT_FALSE(err2) << err2.Message();
  // Fatal on purpose: requests[0] and requests[1] are read below.
  ASSERT_EQ(requests.size(), 2u);

  const std::string& req = requests[0];
  EXPECT_THAT(req, StartsWith("GET /_control HTTP/1.1\r\n"));
  // Yields an optional, so a missing header compares unequal to any expected text, the empty
  // string included.
  auto h = [&](const char* name) { return RawPeer::Header(req, name); };
  EXPECT_EQ(h("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(h("Connection"), "Upgrade");
  EXPECT_EQ(h("Upgrade"), "websocket");
  EXPECT_EQ(h("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(h("X-Tunnel-Subdomain"), "demo");  // surrounding blanks never go out
  EXPECT_EQ(h("X-Tunnel-Auth"), "secret-token");
  EXPECT_EQ(h("Accept-Encoding"), "gzip");
  EXPECT_THAT(h("User-Agent").value_or(""), StartsWith("tunnel-agent/"));
  for (const char* absent :
       {"Origin", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Cookie"}) {
    EXPECT_FALSE(h(absent).has_value()) << absent;
  }
  // The key: 16 random bytes in Base64, new for every open.
  std::string key = h("Sec-WebSocket-Key").value_or("");
  // 16 bytes make six Base64 groups of four characters, the last one padded: 24. The check is
  // fatal because the decoder below reads exactly 24 characters from key.
  ASSERT_EQ(key.size(), 24u);
  unsigned char raw[32];
  // EVP_DecodeBlock counts the padding as decoded zero bytes: 24 / 4 * 3 = 18 for 16 real bytes.
  // Text that is not valid Base64 would give -1.
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24),
            18);  // 16 + padding
  EXPECT_NE(RawPeer::Header(requests[1], "Sec-WebSocket-Key"), key);
}

TEST_F(HandshakeTest, EmptySubdomainAndTokenAreSentAsEmptyHeaders) {
  std::string req;
  Serve([&]() -> asio::awaitable<void> {
    auto peer = co_await server_.AcceptPeer();
    req = co_await peer.ReadRequest();
    co_await peer.Accept(req);
  });
  // The query has to reach the request line together with the path.
  auto o = DirectOptions(Url("/base/_control?x=1"));
  o.subdomain = "";
  o.token = "";
  auto [conn, err] = DialWith(o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(req, StartsWith("GET /base/_control?x=1 HTTP/1.1\r\n"));
  // An absent header would be nullopt and fail here, so this tells "sent empty" from "left out".
  EXPECT_EQ(RawPeer::Header(req, "X-Tunnel-Subdomain"), "");
  EXPECT_EQ(RawPeer::Header(req, "X-Tunnel-Auth"), "");
}

// One way for the answer to be refused. Both texts are functions of the request's key, because the
// key is random and known only once the request has arrived.
struct Refusal {
  const char* name;
  std::function<std::string(const std::string& key)> answer;
  std::function<std::string(const std::string& key)> error;  // the whole message
  bool prefix = false;                                       // error is only the start
};

// Builds an answer the client would accept, plus extra. Each line in extra must bring its own
// CRLF, since the CRLF added last is the blank line that ends the header; with an empty extra the
// result is a plain valid answer.
std::string Answer101(const std::string& key, const std::string& extra) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         AcceptKey(key) + "\r\n" + extra + "\r\n";
}

TEST_F(HandshakeTest, RefusedAnswersEndTheOpenWithTheirOwnError) {
  const std::string dial = "failed to WebSocket dial: ";
  // Failures to get a readable answer carry this longer prefix. An answer that was read and then
  // rejected for its status or headers carries only dial.
  const std::string send = dial + "failed to send handshake request: ";
  // Wraps a text that does not depend on the key. The inner lambda copies s, as it outlives this
  // call.
  auto fixed = [](std::string s) { return [s](const std::string&) { return s; }; };
  // The cases also pin the order of the checks, since several answers are wrong in more than one
  // way: the 200 has no upgrade headers yet is refused for its status, and "connection without
  // upgrade" lacks an Upgrade header too but is refused for Connection, quoting only the first of
  // its two values. In "wrong upgrade" the Connection check passes, so its tokens are searched
  // within a list and without regard to case. The two oversized answers, 70000 and 200000 bytes
  // against a limit of 65536, show that the limit holds with and without an end of the line.
  std::vector<Refusal> cases = {
      {"unauthorized", fixed("HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized"),
       fixed(dial + "expected handshake response status code 101 but got 401")},
      {"status checked before headers", fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
       fixed(dial + "expected handshake response status code 101 but got 200")},
      {"redirect without location", fixed("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"),
       fixed(dial + "expected handshake response status code 101 but got 302")},
      {"no connection header",
       fixed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"),
       fixed(dial +
             "WebSocket protocol violation: Connection header \"\" does not contain Upgrade")},
      {"connection without upgrade",
       fixed("HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\nConnection: "
             "close\r\n\r\n"),
       fixed(dial + "WebSocket protocol violation: Connection header \"keep-alive\" does not "
                    "contain Upgrade")},
      {"wrong upgrade",
       fixed("HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: "
             "h2c\r\n\r\n"),
       fixed(dial +
             "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket")},
      {"accept for another key",
       [](const std::string&) {
         // The accept value is well formed but derived from a fixed key instead of the one in the
         // request. The mixed-case "WebSocket" must pass the Upgrade check for the error to be
         // about the accept value.
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
                "Sec-WebSocket-Accept: " +
                AcceptKey("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n";
       },
       [&](const std::string& key) {
         // The quoted value is what AcceptKey gives for the fixed key; AcceptKeyOfTheRfcExample
         // checks that same pair.
         return dial +
                "WebSocket protocol violation: invalid Sec-WebSocket-Accept "
                "\"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\", key \"" +
                key + "\"";
       }},
      {"subprotocol",
       [](const std::string& key) { return Answer101(key, "Sec-WebSocket-Protocol: chat\r\n"); },
       fixed(dial + "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: "
                    "\"chat\"")},
      {"extensions",
       [](const std::string& key) {
         // Two header lines, a parameter and an empty list element: the error is expected to name
         // just the extensions, joined across both lines as "permessage-deflate, x-custom".
         return Answer101(key,
                          "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                          "Sec-WebSocket-Extensions: , x-custom\r\n");
       },
       fixed(dial + "WebSocket protcol violation: unsupported extensions from server: "
                    "permessage-deflate, x-custom")},
      {"oversized header",
       fixed("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"),
       fixed(send + "server response headers exceeded 65536 bytes; aborted")},
      {"endless header line",
       fixed("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(200000, 'a')),
       fixed(send + "server response headers exceeded 65536 bytes; aborted")},
      {"not http", fixed("SSH-2.0-OpenSSH_9.2\r\n\r\n"), fixed(send + "malformed HTTP response: "),
       true},
      {"silence then close", fixed(""),
       fixed(send + "server closed the connection before answering: EOF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by the server coroutine before it answers, so it is set by the time DialWith returns
    // and c.error(key) is built.
    std::string key;
    bool saw_eof = false;
    Serve([&]() -> asio::awaitable<void> {
      auto peer = co_await server_.AcceptPeer();
      auto req = co_await peer.ReadRequest();
      key = RawPeer::Header(req, "Sec-WebSocket-Key").value_or("");
      co_await peer.Send(c.answer(key));
      if (std::string(c.name) == "silence then close") peer.Close();
      // Throws away whatever still arrives and turns true when the client ends the connection
      // before the wait's own 10 s limit.
      saw_eof = co_await peer.WaitEof();
    });
    auto o = DirectOptions(Url());
    o.refused_body_wait = 500ms;
    auto [conn, err] = DialWith(o);
    EXPECT_EQ(conn, nullptr);
    // For an answer that is not HTTP, the wording after the prefix is left open.
    if (c.prefix) {
      EXPECT_THAT(err.Message(), StartsWith(c.error(key)));
    } else {
      EXPECT_EQ(err.Message(), c.error(key));
    }
    // Nothing stays open after a refusal.
    if (std::string(c.name) != "silence then close") {
      // The client's close may reach the server only after Dial has returned, so the context runs
      // on until the flag is set. The 5 s here are shorter than WaitEof's 10 s, so a connection
      // left open fails the test. The case where the server itself closes would prove nothing and
      // is left out.
      EXPECT_TRUE(RunUntil(
          ctx_, [&] { return saw_eof; }, 5s));
    }
  }
}

TEST_F(HandshakeTest, RefusalBodyIsReadOnlyWithinItsTimeLimit) {
  bool saw_eof = false;
  Serve([&]() -> asio::awaitable<void> {
    auto peer = co_await server_.AcceptPeer();
    co_await peer.ReadRequest();
    // Promises a body it never sends, and keeps the connection open.
    co_await peer.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 100000\r\n\r\nsome");
    // The server waits far longer than the client's 200 ms, so an early end can only come from the
    // client.
    saw_eof = co_await peer.WaitEof(10s);
  });
  auto o = DirectOptions(Url());
  // Four bytes of the promised 100000 arrive, so only this limit can end the read of the body.
  // Running into it does not change the error, which still reports the status 403.
  o.refused_body_wait = 200ms;
  auto [conn, err] = DialWith(o);
  EXPECT_EQ(err.Message(),
            "failed to WebSocket dial: expected handshake response status code 101 but got 403");
  // The agent ends the connection itself, long before the server would give up on it.
  EXPECT_TRUE(RunUntil(
      ctx_, [&] { return saw_eof; }, 5s));
}

TEST_F(HandshakeTest, SilentServerEndsTheOpenAfterTheAnswerLimit) {
  Serve([&]() -> asio::awaitable<void> {
    auto peer = co_await server_.AcceptPeer();
    co_await peer.ReadRequest();
    // Keeps the connection open without a word. Returning here would let the peer go, and the
    // client could see the end of the connection instead of running into its time limit.
    co_await peer.WaitEof(10s);
  });
  auto o = DirectOptions(Url());
  o.response = 200ms;
  auto [conn, err] = DialWith(o);
  EXPECT_EQ(err.Message(),
            "failed to WebSocket dial: failed to send handshake request: timed out waiting for the "
            "handshake answer: "
            "i/o timeout");
  // The timeout must still be recognisable by its code beneath the added message prefixes.
  EXPECT_TRUE(base::Is(err, base::Errc::kTimeout));
}

// The client may receive header and frames in a single read, so what lies behind the blank line of
// the 101 has to be kept and given to the frame reader. Losing it would drop "hello" or start
// parsing in the middle of a frame.
TEST_F(HandshakeTest, InformationalAnswerIsSkippedAndBytesBehindTheUpgradeComeFirst) {
  Serve([&]() -> asio::awaitable<void> {
    auto peer = co_await server_.AcceptPeer();
    auto req = co_await peer.ReadRequest();
    auto key = RawPeer::Header(req, "Sec-WebSocket-Key").value_or("");
    // One write: the answer and the first two messages together.
    co_await peer.Send("HTTP/1.1 100 Continue\r\n\r\n" + Answer101(key, "") + Frame(0x82, "hello") +
                       Frame(0x82, std::string(70000, 'x')));
    co_await peer.WaitEof();
  });
  auto [conn, err] = DialWith(DirectOptions(Url()));
  ASSERT_FALSE(err) << err.Message();
  auto view = conn->ByteStreamView();
  // Larger than both payloads together (70005 bytes), so the first read returning just 5 bytes
  // shows that a read stops at the end of a message and not because the buffer is full.
  std::vector<std::uint8_t> buf(100000);
  auto r = RunCo(ctx_, view->Read(buf));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hello");
  // 70000 is above 65535, so this frame uses the 8-byte length form. Its payload may come in
  // several pieces, hence the loop.
  std::size_t got = 0;
  while (got < 70000) {
    r = RunCo(ctx_, view->Read(buf));
    ASSERT_FALSE(r.err) << r.err.Message();
    got += r.n;
  }
  EXPECT_EQ(got, 70000u);
  // The connection goes before the view taken from it, the reverse of the order at scope exit.
  conn.reset();
  view.reset();
}

TEST_F(HandshakeTest, BadInputFailsBeforeAnythingIsSent) {
  bool connected = false;
  Serve([&]() -> asio::awaitable<void> {
    // Stays pending for the whole test when the client behaves; any connection at all sets the
    // flag, even one that sends nothing.
    co_await server_.AcceptPeer();
    connected = true;
  });
  struct Case {
    std::string url, subdomain, token, error;
  };
  const std::string ok = Url();
  // A line break in a value would start a header of its own, and a NUL is refused as well. That
  // token is built with an explicit length of 3, because a string made from the bare literal would
  // stop after "a". The last two URLs fail on a blank in the host and on a port above 65535.
  std::vector<Case> cases = {
      {ok, "demo", "abc\r\nX-Evil: 1",
       "failed to WebSocket dial: failed to send handshake request: invalid header field value for "
       "\"X-Tunnel-Auth\""},
      {ok, "de\nmo", "t",
       "failed to WebSocket dial: failed to send handshake request: invalid header field value for "
       "\"X-Tunnel-Subdomain\""},
      {ok, "demo", std::string("a\0b", 3),
       "failed to WebSocket dial: failed to send handshake request: invalid header field value for "
       "\"X-Tunnel-Auth\""},
      {"ws://bad host:1/_control", "demo", "t", "failed to WebSocket dial: failed to parse url: "},
      {"ws://host:99999/_control", "demo", "t", "failed to WebSocket dial: failed to parse url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.subdomain);
    auto o = DirectOptions(c.url);
    o.subdomain = c.subdomain;
    o.token = c.token;
    auto [conn, err] = DialWith(o);
    EXPECT_THAT(err.Message(), StartsWith(c.error));
    // "abc" opens the first case's token; the error may name the header but not quote its value.
    EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("abc")));  // the token never shows
  }
  // Gives the server coroutine a chance to notice a connection before the flag is read.
  Settle(ctx_);
  EXPECT_FALSE(connected);
}

// Redirects: a second server on another port stands for the new location.
class RedirectTest : public HandshakeTest {
 protected:
  // Uses the base class's context, which is built before this member and destroyed after it.
  RawServer second_{ctx_.get_executor()};
};

TEST_F(RedirectTest, FollowedWithTheTokenOnlyForTheSameHost) {
  struct Case {
    std::string name;
    std::string location;  // %P is the second server's port
    std::string status;
    std::string target, host;
    bool token;
  };
  std::vector<Case> cases = {
      {"same host, other port", "ws://127.0.0.1:%P/moved?x=1", "307 Temporary Redirect",
       "/moved?x=1", "127.0.0.1:%P", true},
      {"other host", "http://localhost:%P/_control", "302 Found", "/_control", "localhost:%P",
       false},
      {"scheme in capitals", "WS://127.0.0.1:%P/upper", "308 Permanent Redirect", "/upper",
       "127.0.0.1:%P", true},
      {"protocol-relative", "//localhost:%P/rel", "301 Moved Permanently", "/rel", "localhost:%P",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the second server's port in place of the first %P; text without one comes back
    // unchanged.
    auto fill = [&](std::string s) {
      auto p = s.find("%P");
      if (p != std::string::npos) s.replace(p, 2, std::to_string(second_.Port()));
      return s;
    };
    std::string first_req, second_req;
    Serve([&]() -> asio::awaitable<void> {
      auto peer = co_await server_.AcceptPeer();
      first_req = co_await peer.ReadRequest();
      co_await peer.Send("HTTP/1.1 " + c.status + "\r\nLocation: " + fill(c.location) +
                         "\r\nContent-Length: 3\r\n\r\nbye");
      co_await peer.WaitEof();
    });
    // Both servers are queued before the dial, since one Dial call visits them one after the
    // other.
    Serve([&]() -> asio::awaitable<void> {
      auto peer = co_await second_.AcceptPeer();
      second_req = co_await peer.ReadRequest();
      co_await peer.Accept(second_req);
      co_await peer.WaitEof();
    });
    auto [conn, err] = DialWith(DirectOptions(Url()));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(second_req, StartsWith("GET " + c.target + " HTTP/1.1\r\n"));
    EXPECT_EQ(RawPeer::Header(second_req, "Host"), fill(c.host));
    // The subdomain goes along on each redirect here, whether or not the token does.
    EXPECT_EQ(RawPeer::Header(second_req, "X-Tunnel-Subdomain"), "demo");
    EXPECT_EQ(RawPeer::Header(second_req, "X-Tunnel-Auth").has_value(), c.token);
    // Same key on every hop: the answer is checked against the key of the last request.
    EXPECT_EQ(RawPeer::Header(second_req, "Sec-WebSocket-Key"),
              RawPeer::Header(first_req, "Sec-WebSocket-Key"));
    // Letting the connection go and then running the context gives both server coroutines the
    // chance to finish while the locals they hold by reference still exist.
    conn.reset();
    Settle(ctx_);
  }
}

// Once the control URL asked for TLS, the token never crosses a connection without it: a wss
// server (real TLS, a certificate from the test CA) that redirects to a plain ws:// address on
// the same host gets the token, the plain server does not.
TEST_F(RedirectTest, TokenNeverLeavesTlsForAPlainConnection) {
  namespace ssl = asio::ssl;
  testsupport::TestCa ca;
  // OpenSSL's default verify paths read this variable, so it has to be in place before the dial
  // for the test CA to count as a trusted root.
  testsupport::ScopedEnv cert_file("SSL_CERT_FILE", ca.CaFile());
  testsupport::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(ca.Server().cert_pem));
  tls->use_private_key(asio::buffer(ca.Server().key_pem), ssl::context::pem);

  // Both spellings of a plain target, so that the rule cannot hang on one scheme name.
  for (const char* location : {"ws://127.0.0.1:%P/_control", "http://127.0.0.1:%P/_control"}) {
    SCOPED_TRACE(location);
    std::string target = location;
    target.replace(target.find("%P"), 2, std::to_string(second_.Port()));
    std::string first_req, second_req;
    Serve([&]() -> asio::awaitable<void> {
      // AcceptPeer would wrap the socket as plain TCP, so the connection is accepted by hand and
      // gets its TLS handshake before a RawPeer is put on top.
      auto [ec, sock] = co_await server_.Acceptor().async_accept(kUse);
      if (ec) co_return;
      auto stream = std::make_unique<net::TlsTransport::Stream>(std::move(sock), *tls);
      auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, kUse);
      // Ending the script here makes the client's open fail, which the check on err after the dial
      // then reports.
      if (hec) co_return;
      RawPeer peer(ctx_.get_executor(),
                   std::make_shared<net::TlsTransport>(tls, std::move(stream)));
      first_req = co_await peer.ReadRequest();
      co_await peer.Send("HTTP/1.1 302 Found\r\nLocation: " + target +
                         "\r\nContent-Length: 0\r\n\r\n");
      co_await peer.WaitEof();
    });
    Serve([&]() -> asio::awaitable<void> {
      auto peer = co_await second_.AcceptPeer();
      second_req = co_await peer.ReadRequest();
      co_await peer.Accept(second_req);
      co_await peer.WaitEof();
    });
    // The host is the same on both hops, so the host rule alone would let the token through; only
    // the change from wss to a plain connection can hold it back.
    auto [conn, err] =
        DialWith(DirectOptions("wss://127.0.0.1:" + std::to_string(server_.Port()) + "/_control"));
    ASSERT_FALSE(err) << err.Message();
    // Shows that the token was in use at all; without this its absence on the second hop would
    // prove nothing.
    EXPECT_EQ(RawPeer::Header(first_req, "X-Tunnel-Auth"), "secret-token");
    EXPECT_EQ(RawPeer::Header(second_req, "X-Tunnel-Subdomain"), "demo");
    EXPECT_FALSE(RawPeer::Header(second_req, "X-Tunnel-Auth").has_value())
        << "the token went out without TLS";
    conn.reset();
    Settle(ctx_);
  }
}

TEST_F(RedirectTest, EndlessOrUnusableRedirectsFail) {
  int hops = 0;
  Serve([&]() -> asio::awaitable<void> {
    // The first request plus ten followed redirects make eleven; the eleventh 302 is the one that
    // is not followed. Each round takes one request from a new connection, and the relative
    // location leads back to this server.
    for (int i = 0; i < 11; ++i) {
      auto peer = co_await server_.AcceptPeer();
      co_await peer.ReadRequest();
      ++hops;
      co_await peer.Send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto [conn, err] = DialWith(DirectOptions(Url()));
  EXPECT_EQ(
      err.Message(),
      "failed to WebSocket dial: failed to send handshake request: stopped after 10 redirects");
  // Fewer would mean that the client gave up before its limit of ten.
  EXPECT_EQ(hops, 11);

  // From here on only second_ takes connections.
  server_.Acceptor().close();
  Serve([&]() -> asio::awaitable<void> {
    auto peer = co_await second_.AcceptPeer();
    co_await peer.ReadRequest();
    co_await peer.Send(
        "HTTP/1.1 301 Moved\r\nLocation: ftp://example.com/\r\nContent-Length: 0\r\n\r\n");
    co_await peer.WaitEof();
  });
  auto o = DirectOptions("ws://127.0.0.1:" + std::to_string(second_.Port()) + "/_control");
  auto [conn2, err2] = DialWith(o);
  // The location's scheme is not one the client can open. Just the prefix is compared, so the
  // reason behind it may be worded freely.
  EXPECT_THAT(err2.Message(), StartsWith("failed to WebSocket dial: failed to send handshake "
                                         "request: failed to follow redirect: "));
}

TEST(ControlUrlTest, MapsTheSchemeAndAppendsTheEndpoint) {
  struct Case {
    const char* addr;
    const char* url;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost:8001", "ws://localhost:8001/_control"},
           {"https://host", "wss://host/_control"},
           {"http://host:8080", "ws://host:8080/_control"},
           {"wss://host:9443/base", "wss://host:9443/base/_control"},
           {"ws://h", "ws://h/_control"},
           {"host/", "ws://host//_control"},
           {"HTTPS://host", "ws://HTTPS://host/_control"},
           {"ftp://host", "ws://ftp://host/_control"},
           {"", "ws:///_control"},
       }) {
    EXPECT_EQ(ControlURL(c.addr), c.url) << c.addr;
  }
}

TEST(ControlUrlTest, ParsedUrlGivesHostPortAndTarget) {
  struct Case {
    const char* text;
    bool secure;
    const char* host;
    int port;
    const char* authority;
    const char* target;
  };
  // A missing port becomes 80 or 443 by scheme but is not added to authority. Brackets around an
  // IPv6 address are dropped from host and kept in authority, an empty path becomes "/", and user
  // info and fragment appear in no field. Host keeps its capitals, so comparing hosts needs its
  // own case folding.
  for (const auto& c : std::vector<Case>{
           {"ws://host//_control", false, "host", 80, "host", "//_control"},
           {"wss://Host.Example:9443/base/_control?q=1#frag", true, "Host.Example", 9443,
            "Host.Example:9443", "/base/_control?q=1"},
           {"ws://[::1]:8001/_control", false, "::1", 8001, "[::1]:8001", "/_control"},
           {"wss://h", true, "h", 443, "h", "/"},
           {"ws://user:pw@h:81/x", false, "h", 81, "h:81", "/x"},
       }) {
    Url u;
    auto err = ParseUrl(c.text, &u);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(u.secure, c.secure) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.authority, c.authority) << c.text;
    EXPECT_EQ(u.target, c.target) << c.text;
  }
  // In turn: a blank in the host, no host, port zero, a port that is no number, an unclosed
  // bracket, no scheme, and a control character.
  for (const char* bad : {"ws://a b/_control", "ws:///_control", "ws://h:0/", "ws://h:x/",
                          "ws://[::1/", "noscheme", "ws://h\n/"}) {
    Url u;
    EXPECT_TRUE(ParseUrl(bad, &u)) << bad;
  }
}

// The first argument is the new host, the second the one the token belongs to. A match needs
// equality or a non-empty label followed by a dot in front of the known host, with case ignored on
// both sides.
TEST(ControlUrlTest, TokenFollowsOnlyToTheHostAndItsSubdomains) {
  EXPECT_TRUE(HostWithin("example.com", "example.com"));
  EXPECT_TRUE(HostWithin("EU.Example.com", "example.COM"));
  EXPECT_TRUE(HostWithin("a.b.example.com", "example.com"));
  // Ends in "example.com" but has a "d" before it instead of a dot; a bare suffix comparison would
  // hand over the token.
  EXPECT_FALSE(HostWithin("badexample.com", "example.com"));
  // The rule runs one way: a parent domain does not inherit the token of its subdomain.
  EXPECT_FALSE(HostWithin("example.com", "eu.example.com"));
  EXPECT_FALSE(HostWithin("example.com.evil", "example.com"));
  // The dot is there but no label stands before it.
  EXPECT_FALSE(HostWithin(".example.com", "example.com"));
}

TEST(ControlUrlTest, AcceptKeyOfTheRfcExample) {
  // A fixed pair is needed because RawPeer answers with AcceptKey itself: if the function were
  // wrong, client and test server could still agree with each other and the handshake tests would
  // pass.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tunnel::websocket
