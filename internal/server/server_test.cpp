// The development server with real sockets on loopback: visitors routed by Host through an agent
// made of the program's own client parts, the refusals of the control endpoint, one agent per
// subdomain, keepalive and dead transports, WebSocket traffic through the tunnel, and TLS.
#include "internal/server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/server/http/head.hpp"
#include "internal/server/http/subdomain.hpp"
#include "internal/server/http/tls.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace testing;

constexpr char kToken[] = "token-for-tests-1";
constexpr char kOtherToken[] = "token-for-tests-2";

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::size_t ContentLength(const std::string& head) {
  auto lower = Lower(head);
  auto pos = lower.find("\r\ncontent-length:");
  if (pos == std::string::npos) return 0;
  return std::stoul(head.substr(pos + 17));
}

// An HTTP/1.1 service that answers every request with the request's own bytes (head and body),
// keeping the connection until a request says "Connection: close".
asio::awaitable<void> MirrorHttp(tcp::socket s) {
  std::string buf;
  char tmp[16384];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kUse);
      if (ec) co_return;
      buf.append(tmp, n);
    }
    const std::string head = buf.substr(0, end + 4);
    const std::size_t total = end + 4 + ContentLength(head);
    while (buf.size() < total) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kUse);
      if (ec) co_return;
      buf.append(tmp, n);
    }
    const std::string request = buf.substr(0, total);
    buf.erase(0, total);
    const bool close = Lower(head).find("\r\nconnection: close\r\n") != std::string::npos;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                         "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + request;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), kUse);
    if (wec || close) co_return;
  }
}

// Reads until the visitor's end, then tells how much arrived.
asio::awaitable<void> CountUntilEnd(tcp::socket s) {
  std::size_t total = 0;
  char tmp[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kUse);
    total += n;
    if (ec) break;
  }
  std::string answer = "got " + std::to_string(total) + "\n";
  co_await asio::async_write(s, asio::buffer(answer), kUse);
}

std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

Options BaseOptions() {
  Options o;
  o.tokens = {kToken, kOtherToken};
  o.head_timeout = 500ms;
  return o;
}

std::string ControlUrl(std::uint16_t port, const char* scheme = "ws") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/_control";
}

class TunnelServer : public ::testing::Test {
 protected:
  void StartServer(Options o = BaseOptions()) { server_ = std::make_unique<ThreadedServer>(o); }
  std::uint16_t control() const { return server_->control_port(); }
  std::uint16_t visitors() const { return server_->public_port(); }
  int Agents() { return server_->server().AgentCount(); }
  std::unique_ptr<TestAgent> ConnectAgent(const std::string& subdomain, const std::string& local,
                                          const std::string& token = kToken) {
    auto a = std::make_unique<TestAgent>(ControlUrl(control()), subdomain, token, local);
    auto err = a->Connect();
    EXPECT_FALSE(err) << err.Message();
    return a;
  }

  std::unique_ptr<ThreadedServer> server_;
};

TEST_F(TunnelServer, VisitorsAreRoutedByHost) {
  StartServer();
  Service mirror(MirrorHttp);
  auto agent = ConnectAgent("app", mirror.Addr());
  const std::string port = std::to_string(visitors());
  struct Case {
    std::string host;  // "" sends no Host header
    int status;
    std::string body;  // for refusals
  };
  const std::vector<Case> cases = {
      {"app.localhost", 200, ""},
      {"app.localhost:" + port, 200, ""},
      {"APP.LocalHost:" + port, 200, ""},
      {"app.localhost.", 200, ""},
      {"other.localhost:" + port, 502, "no agent is connected for subdomain \"other\"\n"},
      {"localhost:" + port, 502,
       "host \"localhost:" + port + "\" names no subdomain of \"localhost\"\n"},
      {"app.example.com", 502, "host \"app.example.com\" names no subdomain of \"localhost\"\n"},
      {"", 502, "host \"\" names no subdomain of \"localhost\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string req = "GET /path?q=1 HTTP/1.1\r\n" +
                      (c.host.empty() ? std::string() : "Host: " + c.host + "\r\n") +
                      "Connection: close\r\n\r\n";
    HttpAnswer a = ParseAnswer(RunFor(Exchange(visitors(), req, true)));
    EXPECT_EQ(a.status, c.status);
    // Through the tunnel the service saw exactly the bytes the visitor sent.
    EXPECT_EQ(a.body, c.status == 200 ? req : c.body);
    if (c.status != 200) {
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Two requests in one write on a kept-alive connection, the first with a body: the bytes read
// to find the Host go first and the rest follow in order, answers come back on the same
// connection. (Visitors in these tests end their side after their requests: the agent ends a
// stream only once both sides are done.)
TEST_F(TunnelServer, KeptAliveConnectionCarriesPipelinedRequests) {
  StartServer();
  Service mirror(MirrorHttp);
  auto agent = ConnectAgent("app", mirror.Addr());
  const std::string body = RandomText(100000, 1);
  const std::string first = "POST /upload HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string second =
      "GET /next HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n";
  std::string got = RunFor(Exchange(visitors(), first + second, true));
  std::string expect = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size()) +
                       "\r\n\r\n" + first +
                       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(second.size()) +
                       "\r\nConnection: close\r\n\r\n" + second;
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
}

// The visitor ends its side: the service sees the end after every byte, and its answer still
// comes back.
TEST_F(TunnelServer, VisitorHalfCloseReachesTheService) {
  StartServer();
  Service counter(CountUntilEnd);
  auto agent = ConnectAgent("app", counter.Addr());
  const std::string req = "PUT /x HTTP/1.1\r\nHost: app.localhost\r\n\r\n" + RandomText(1 << 20, 2);
  EXPECT_EQ(RunFor(Exchange(visitors(), req, /*half_close=*/true)),
            "got " + std::to_string(req.size()) + "\n");
}

// A head that does not end within the limit, or not in time, is answered and closed; on the
// agents' port the same holds for the HTTP requests there, and a quiet kept-alive connection is
// closed without a word.
TEST_F(TunnelServer, OversizedAndSlowRequestHeadsAreRefused) {
  StartServer();
  const std::string huge =
      "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    bool control_port;
    std::string sent;
    int status;  // 0: closed without an answer
    std::string body;
  };
  const std::vector<Case> cases = {
      {"visitor huge", false, huge, 400, "request header too large\n"},
      {"visitor partial", false, "GET / HTTP/1.1\r\nHost: app.loc", 408,
       "request header not received in time\n"},
      {"visitor silent", false, "", 408, "request header not received in time\n"},
      {"agent port huge", true, huge, 400, "request header too large\n"},
      {"agent port partial", true, "POST /api/auth/device/init HTTP/1.1\r\nHo", 408,
       "request not received in time\n"},
      {"agent port silent", true, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = RunFor(Exchange(c.control_port ? control() : visitors(), c.sent));
    HttpAnswer a = ParseAnswer(raw);
    EXPECT_EQ(a.status, c.status) << raw.substr(0, 200);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 0) {
      EXPECT_EQ(raw, "");
    }
  }
}

TEST_F(TunnelServer, UpgradeNeedsAKnownTokenAndAFreeValidSubdomain) {
  LogCapture log;
  StartServer();
  Service mirror(MirrorHttp);
  auto taken = ConnectAgent("app", mirror.Addr());
  struct Case {
    std::string token;
    std::string subdomain;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", "free", 401, "unknown token\n"},
      {"not-a-known-token", "free", 401, "unknown token\n"},
      {kOtherToken, "app", 409, "subdomain \"app\" is already served\n"},
      {kOtherToken, "APP", 409, "subdomain \"app\" is already served\n"},
      {kOtherToken, "", 400,
       "invalid subdomain \"\": use letters, digits and inner hyphens, at most 63\n"},
      {kOtherToken, "a.b", 400,
       "invalid subdomain \"a.b\": use letters, digits and inner hyphens, at most 63\n"},
      {kOtherToken, "-app", 400,
       "invalid subdomain \"-app\": use letters, digits and inner hyphens, at most 63\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " / " + c.subdomain);
    // As the agent sees it.
    TestAgent agent(ControlUrl(control()), c.subdomain, c.token, mirror.Addr());
    base::Error err = agent.Connect();
    EXPECT_EQ(err.Message(),
              "failed to WebSocket dial: expected handshake response status code 101 but got " +
                  std::to_string(c.status));
    // And the short text that says why.
    std::string req =
        "GET /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "X-Tunnel-Subdomain: " +
        c.subdomain + "\r\nX-Tunnel-Auth: " + c.token + "\r\n\r\n";
    HttpAnswer a = ParseAnswer(RunFor(Exchange(control(), req)));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // The agent holding the subdomain was not disturbed.
  EXPECT_EQ(Agents(), 1);
  HttpAnswer a = ParseAnswer(RunFor(Exchange(
      visitors(), "GET / HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n", true)));
  EXPECT_EQ(a.status, 200);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Refused agent from 127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kOtherToken), std::string::npos) << text;
  EXPECT_EQ(text.find("not-a-known-token"), std::string::npos) << text;
}

TEST_F(TunnelServer, SecondAgentTakesOverOnceTheFirstSessionHasEnded) {
  Options o = BaseOptions();
  o.reserve = 0s;  // another token may take the subdomain as soon as it is free
  StartServer(o);
  Service one(Say("one")), two(Say("two"));
  const std::string visit = "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
  auto first = ConnectAgent("app", one.Addr());
  EXPECT_EQ(RunFor(Exchange(visitors(), visit, true)), "one");

  TestAgent second(ControlUrl(control()), "app", kOtherToken, two.Addr());
  EXPECT_EQ(second.Connect().Message(),
            "failed to WebSocket dial: expected handshake response status code 101 but got 409");
  EXPECT_EQ(RunFor(Exchange(visitors(), visit, true)), "one");

  first->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Agents() == 0; }));
  base::Error err = second.Connect();
  ASSERT_FALSE(err) << err.Message();
  // The agent has its 101 a moment before the server lets visitors find it.
  ASSERT_TRUE(WaitUntil([&] { return Agents() == 1; }));
  EXPECT_EQ(RunFor(Exchange(visitors(), visit, true)), "two");
}

// The multiplexer ping frame an agent sends as keepalive, and the answer it expects.
std::string MuxPing(std::uint16_t flags, std::uint32_t value) {
  std::string f(12, '\0');
  f[1] = 2;  // ping
  f[2] = static_cast<char>(flags >> 8);
  f[3] = static_cast<char>(flags & 0xff);
  for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<char>(value >> (24 - 8 * i));
  return f;
}

asio::awaitable<ws::stream<tcp::socket>> RawAgent(std::uint16_t port, std::string subdomain) {
  ws::stream<tcp::socket> w(co_await asio::this_coro::executor);
  co_await w.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                        asio::use_awaitable);
  w.set_option(ws::stream_base::decorator([subdomain](ws::request_type& req) {
    req.set("X-Tunnel-Subdomain", subdomain);
    req.set("X-Tunnel-Auth", kToken);
  }));
  co_await w.async_handshake("127.0.0.1", "/_control", asio::use_awaitable);
  w.binary(true);
  co_return w;
}

// The server answers a WebSocket ping with a pong and a multiplexer ping with its
// acknowledgement, so an agent's keepalive holds.
TEST_F(TunnelServer, AnswersPings) {
  StartServer();
  auto result = RunFor([](std::uint16_t port) -> asio::awaitable<std::pair<bool, bool>> {
    auto w = co_await RawAgent(port, "app");
    bool pong = false, ack = false;
    w.control_callback([&pong](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong && payload == "are you there") pong = true;
    });
    co_await w.async_ping("are you there", asio::use_awaitable);
    co_await w.async_write(asio::buffer(MuxPing(1, 4242)), asio::use_awaitable);
    beast::flat_buffer buf;
    while (!ack) {
      co_await w.async_read(buf, asio::use_awaitable);
      std::string msg = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (msg == MuxPing(2, 4242)) ack = true;
    }
    co_return std::pair{pong, ack};
  }(control()));
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

// An agent that resets every stream the server opens, as one does when its end fails.
template <class Ws>
asio::awaitable<void> ResetEveryStream(Ws& w) {
  beast::flat_buffer buf;
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await w.async_read(buf, kUse);
    if (ec) co_return;
    pending += beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    while (pending.size() >= 12) {
      auto byte = [&](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(pending[i]));
      };
      const std::uint32_t type = byte(1);
      const std::uint32_t flags = byte(2) << 8 | byte(3);
      const std::uint32_t length = byte(8) << 24 | byte(9) << 16 | byte(10) << 8 | byte(11);
      const std::size_t size = 12 + (type == 0 ? length : 0);  // only data frames carry bytes
      if (pending.size() < size) break;
      if (type == 1 && (flags & 1) != 0) {  // a window update with SYN opens a stream
        std::string rst = pending.substr(0, 12);
        rst[2] = 0;
        rst[3] = 8;  // RST
        for (int i = 8; i < 12; ++i) rst[i] = 0;
        co_await w.async_write(asio::buffer(rst), kUse);
      }
      pending.erase(0, size);
    }
  }
}

// The same resetting agent over TLS, trusting ca_file.
asio::awaitable<void> ResetEveryStreamOverTls(std::uint16_t port, std::string ca_file,
                                              std::shared_ptr<bool> connected) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ws::stream<TlsSocket> w(co_await asio::this_coro::executor, ctx);
  SSL_set_tlsext_host_name(w.next_layer().native_handle(), "localhost");
  auto [cec] = co_await w.next_layer().next_layer().async_connect(
      {asio::ip::make_address("127.0.0.1"), port}, kUse);
  if (cec) co_return;
  auto [hec] = co_await w.next_layer().async_handshake(asio::ssl::stream_base::client, kUse);
  if (hec) co_return;
  w.set_option(ws::stream_base::decorator([](ws::request_type& req) {
    req.set("X-Tunnel-Subdomain", "app");
    req.set("X-Tunnel-Auth", kToken);
  }));
  auto [wec] = co_await w.async_handshake("localhost", "/_control", kUse);
  if (wec) co_return;
  w.binary(true);
  *connected = true;
  co_await ResetEveryStream(w);
}

// A stream the agent resets is no complete answer: the visitor's connection is reset too
// (over TLS without close_notify), never ended as if the answer were whole.
TEST_F(TunnelServer, StreamResetByTheAgentResetsTheVisitor) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    testsupport::TestCa ca({"localhost", "127.0.0.1"});
    Options o = BaseOptions();
    if (tls) {
      o.tls_cert_file = ca.Server().cert_file;
      o.tls_key_file = ca.Server().key_file;
    }
    StartServer(o);
    Loop loop;
    std::optional<ws::stream<tcp::socket>> plain_agent;
    std::future<void> resetting;
    if (tls) {
      auto connected = std::make_shared<bool>(false);
      resetting = asio::co_spawn(
          loop.ctx(), ResetEveryStreamOverTls(control(), ca.CaFile(), connected), asio::use_future);
    } else {
      loop.Run([&]() -> asio::awaitable<int> {
        plain_agent.emplace(co_await RawAgent(control(), "app"));
        resetting = asio::co_spawn(loop.ctx(), ResetEveryStream(*plain_agent), asio::use_future);
        co_return 0;
      }());
    }
    ASSERT_TRUE(WaitUntil([&] { return Agents() == 1; }));
    const std::string request = "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
    std::string got;
    boost::system::error_code end;
    if (tls) {
      std::tie(got, end) = RunFor(TlsExchange(visitors(), ca.CaFile(), request));
    } else {
      std::tie(
          got,
          end) = RunFor([](std::uint16_t port, std::string req)
                            -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
        if (cec) co_return std::pair{std::string(), cec};
        co_await asio::async_write(s, asio::buffer(req), kUse);
        co_return co_await ReadAllWithEnd(s);
      }(visitors(), request));
    }
    EXPECT_EQ(got, "");
    EXPECT_EQ(end, asio::error::connection_reset) << end.message();
    // Dropping the agents ends the resetting agent's task.
    server_->RunOnServer([](Server& s) { s.DisconnectAgents(false); });
    EXPECT_EQ(resetting.wait_for(10s), std::future_status::ready);
    server_.reset();
  }
}

// An agent that stops answering (a dead transport looks the same) loses its session to the
// server's keepalive, and its subdomain is free again.
TEST_F(TunnelServer, DeadTransportEndsTheSessionAndFreesTheSubdomain) {
  Options o = BaseOptions();
  o.mux.keepalive_interval = 100ms;
  o.mux.connection_write_timeout = 1s;
  StartServer(o);
  Loop loop;
  std::optional<ws::stream<tcp::socket>> silent;  // never reads again
  loop.Run([&]() -> asio::awaitable<int> {
    silent.emplace(co_await RawAgent(control(), "app"));
    co_return 0;
  }());
  ASSERT_TRUE(WaitUntil([&] { return Agents() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Agents() == 0; }));
  Service two(Say("two"));
  auto agent = ConnectAgent("app", two.Addr());
  EXPECT_EQ(RunFor(Exchange(visitors(), "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n", true)),
            "two");
}

asio::awaitable<void> WebSocketEcho(tcp::socket s) {
  ws::stream<tcp::socket> w(std::move(s));
  auto [aec] = co_await w.async_accept(kUse);
  if (aec) co_return;
  w.read_message_max(0);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await w.async_read(buf, kUse);
    if (ec) co_return;
    w.text(w.got_text());
    auto [wec, wn] = co_await w.async_write(buf.data(), kUse);
    if (wec) co_return;
    buf.consume(buf.size());
  }
}

// A WebSocket upgrade is just bytes to the tunnel: the handshake, messages both ways and the
// service's answer to the close pass through to and from a local WebSocket service.
//
// The last step of a WebSocket close, the service ending its TCP side first, reaches the
// visitor only once the visitor ends its own side: the agent sends a stream's FIN only after
// both directions are done. So the visitor here bounds its wait for that end and checks the
// close frame instead.
TEST_F(TunnelServer, WebSocketUpgradePassesThrough) {
  StartServer();
  Service echo(WebSocketEcho);
  auto agent = ConnectAgent("chat", echo.Addr());
  const std::string big = RandomText(300000, 3);
  auto [echoed, close_code] =
      RunFor([](std::uint16_t port, std::string big) -> asio::awaitable<std::pair<bool, int>> {
        ws::stream<tcp::socket> w(co_await asio::this_coro::executor);
        co_await w.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                              asio::use_awaitable);
        w.set_option(ws::stream_base::timeout{3s, ws::stream_base::none(), false});
        co_await w.async_handshake("chat.localhost:" + std::to_string(port), "/socket",
                                   asio::use_awaitable);
        w.read_message_max(0);
        bool all = true;
        beast::flat_buffer buf;
        for (const std::string& msg : {std::string("hello"), big, std::string("bye")}) {
          w.text(msg.size() < 100);
          co_await w.async_write(asio::buffer(msg), asio::use_awaitable);
          co_await w.async_read(buf, asio::use_awaitable);
          all = all && beast::buffers_to_string(buf.data()) == msg &&
                w.got_text() == (msg.size() < 100);
          buf.consume(buf.size());
        }
        co_await w.async_close(ws::close_code::going_away, kUse);
        co_return std::pair{all, static_cast<int>(w.reason().code)};
      }(visitors(), big));
  EXPECT_TRUE(echoed);
  EXPECT_EQ(close_code, static_cast<int>(ws::close_code::going_away));
}

// With a certificate both listeners speak TLS: the agent dials wss://, visitors use https. A
// visitor's close_notify ends its side like a FIN (the service still answers), and the end of
// the tunnel's side reaches the visitor as a close_notify, not as a truncated connection.
TEST_F(TunnelServer, TlsForAgentsAndVisitors) {
  testsupport::TestCa ca({"localhost", "127.0.0.1"});
  testsupport::ScopedEnv trust("SSL_CERT_FILE", ca.CaFile());
  testsupport::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  Options o = BaseOptions();
  o.tls_cert_file = ca.Server().cert_file;
  o.tls_key_file = ca.Server().key_file;
  StartServer(o);
  Service counter(CountUntilEnd);

  TestAgent plain(ControlUrl(control(), "ws"), "app", kToken, counter.Addr());
  EXPECT_TRUE(plain.Connect());  // a plain upgrade on a TLS port gets nowhere
  TestAgent agent("wss://localhost:" + std::to_string(control()) + "/_control", "app", kToken,
                  counter.Addr());
  base::Error err = agent.Connect();
  ASSERT_FALSE(err) << err.Message();

  const std::string request =
      "PUT /data HTTP/1.1\r\nHost: app.localhost\r\n\r\n" + RandomText(300000, 4);
  auto [got, end] =
      RunFor([](std::uint16_t port, std::string ca_file, std::string request)
                 -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(ca_file);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        TlsSocket s(co_await asio::this_coro::executor, ctx);
        s.set_verify_callback(asio::ssl::host_name_verification("localhost"));
        SSL_set_tlsext_host_name(s.native_handle(), "localhost");
        co_await s.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                              asio::use_awaitable);
        co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
        co_await CloseWrite(s);  // close_notify and FIN, and go on reading
        std::string got;
        char buf[4096];
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
          got.append(buf, n);
          if (ec) co_return std::pair{got, ec};
        }
      }(visitors(), ca.CaFile(), request));
  EXPECT_EQ(got, "got " + std::to_string(request.size()) + "\n");
  EXPECT_EQ(end, asio::error::eof) << end.message();

  // Refusals and the pairing API are on TLS as well; the verification address says https.
  auto [answer, aec] = RunFor(
      TlsExchange(visitors(), ca.CaFile(), "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"));
  EXPECT_EQ(ParseAnswer(answer).status, 502);
  EXPECT_EQ(aec, asio::error::eof) << aec.message();
  auto [init, iec] = RunFor(TlsExchange(
      control(), ca.CaFile(),
      "POST /api/auth/device/init HTTP/1.1\r\nHost: localhost:" + std::to_string(control()) +
          "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_NE(init.find("\"verification_uri\":\"https://localhost:" + std::to_string(control()) +
                      "/device\""),
            std::string::npos)
      << init;
}

TEST(Subdomains, ValidLabels) {
  for (const std::string& good :
       std::vector<std::string>{"a", "app", "my-app", "a1", "0x", std::string(63, 'a')}) {
    EXPECT_TRUE(IsValidSubdomain(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "-a", "a-", "a.b", "A", "a_b", "a b", std::string(64, 'a')}) {
    EXPECT_FALSE(IsValidSubdomain(bad)) << bad;
  }
}

}  // namespace
}  // namespace tunnel::server
