// What anonymous peers can hold, with real sockets on loopback: limits per source address bite
// for one address (127.0.0.2) while another (127.0.0.3) is still served, the caps in total and
// per agent, idle visitor connections, the descriptor reserve and the drain on SIGTERM of the
// built program. A disabled test holds thousands of connections and prints what they cost.
#include "internal/server/admission/limits.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

namespace beast = boost::beast;
using namespace testing;
using testsupport::Process;

constexpr char kToken[] = "token-for-limits";
const std::string kHead = "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n";

// A blocking client bound to a chosen loopback source address, with a deadline on every wait.
class Client {
 public:
  // Connects from source ("127.0.0.2") to 127.0.0.1:port; nullptr when the connection fails.
  static std::unique_ptr<Client> Connect(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto c = std::unique_ptr<Client>(new Client(fd));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return nullptr;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return nullptr;
    return c;
  }
  ~Client() { ::close(fd_); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until needle has arrived (true), the connection ends or limit passes (false).
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (got_.find(needle) == std::string::npos) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }

  // Reads until the connection ends: "eof", "reset" or "timeout".
  std::string ReadToEnd(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (ReadSome(until)) {
    }
    return end_;
  }

  const std::string& Got() const { return got_; }
  std::string Take() { return std::exchange(got_, {}); }

 private:
  explicit Client(int fd) : fd_(fd) {}

  bool ReadSome(std::chrono::steady_clock::time_point until) {
    if (!end_.empty()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
      return false;  // no end yet: a later read may still see one
    }
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      got_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    end_ = n == 0 ? "eof" : (errno == ECONNRESET ? "reset" : "error");
    return false;
  }

  int fd_;
  std::string got_;
  std::string end_;
};

// The answer a connection gets once it is over, as status and body ("" when none came).
HttpAnswer AnswerOf(Client& c) {
  c.ReadToEnd();
  return ParseAnswer(c.Got());
}

// Reads a request head (up to its blank line) from a local service's connection; false when the
// connection ended first.
asio::awaitable<bool> ReadRequestHeadOf(tcp::socket& s) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return false;
    got.append(buf, n);
  }
  co_return true;
}

// A local service: answers every request head with "hello" and keeps the connection until the
// visitor's end.
asio::awaitable<void> Hello(tcp::socket s) {
  if (!co_await ReadRequestHeadOf(s)) co_return;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  co_await asio::async_write(s, asio::buffer(answer), kUse);
  co_await ReadAll(s);
}

// A local service that sends back what it reads.
asio::awaitable<void> Echo(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kUse);
    if (wec) co_return;
  }
}

// An agent's upgrade from a chosen source address, done by hand; the WebSocket stays open for
// reading the session's frames. Fails the test when the server does not answer 101.
struct RawAgent {
  asio::io_context ctx;
  beast::websocket::stream<tcp::socket> ws{ctx};

  bool Upgrade(const std::string& source, std::uint16_t port, const std::string& subdomain) {
    boost::system::error_code ec;
    auto& s = ws.next_layer();
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    timeval tv{15, 0};  // no read waits for ever
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.set_option(beast::websocket::stream_base::decorator([subdomain](auto& req) {
      req.set("X-Tunnel-Auth", kToken);
      req.set("X-Tunnel-Subdomain", subdomain);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/_control", ec);
    return !ec;
  }

  // Reads the session's frames until a Go Away (true) or the end of the connection (false).
  bool SeesGoAway() {
    for (;;) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) return false;
      auto data = static_cast<const std::uint8_t*>(buf.data().data());
      if (buf.size() >= 12 && data[1] == 3) return true;
    }
  }
};

Options LimitOptions() {
  Options o;
  o.tokens = {kToken};
  o.head_timeout = 60s;  // held heads stay held for the whole test
  return o;
}

class Limits : public ::testing::Test {
 protected:
  void Start(Options o) {
    server_ = std::make_unique<ThreadedServer>(o);
    agent_ = std::make_unique<TestAgent>(
        "ws://127.0.0.1:" + std::to_string(server_->control_port()) + "/_control", "app", kToken,
        service_.Addr());
    auto err = agent_->Connect();
    ASSERT_FALSE(err) << err.Message();
  }
  std::uint16_t control() const { return server_->control_port(); }
  // Another agent, for subdomain, in front of local; connected.
  std::unique_ptr<TestAgent> AddAgent(const std::string& subdomain, const std::string& local) {
    auto a = std::make_unique<TestAgent>(
        "ws://127.0.0.1:" + std::to_string(control()) + "/_control", subdomain, kToken, local);
    auto err = a->Connect();
    EXPECT_FALSE(err) << err.Message();
    return a;
  }
  std::uint16_t visitors() const { return server_->public_port(); }

  // A visitor from source asking app.localhost for its page.
  HttpAnswer Visit(const std::string& source) {
    auto c = Client::Connect(source, visitors());
    if (!c || !c->Send("GET / HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n")) {
      return {};
    }
    // Hello keeps the connection until the visitor ends it: the answer is all we wait for.
    c->ReadUntil("hello");
    return ParseAnswer(c->Got());
  }

  // n connections from source to port, each having sent prefix (and still open).
  std::vector<std::unique_ptr<Client>> Hold(const std::string& source, std::uint16_t port, int n,
                                            const std::string& prefix) {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < n; ++i) {
      held.push_back(Client::Connect(source, port));
      EXPECT_NE(held.back(), nullptr);
      if (held.back() && !prefix.empty()) held.back()->Send(prefix);
    }
    return held;
  }

  LogCapture log_;
  Service service_{Hello};
  std::unique_ptr<ThreadedServer> server_;
  std::unique_ptr<TestAgent> agent_;
};

// One address holding as many slow request heads, or as many connections to the agents' port,
// as it may: its next one is refused with 429, while another address's visitors and agents are
// served. (Connections are accepted in the order they were made, so the held ones count first.)
TEST_F(Limits, PerAddressLimitsBiteForThatAddressOnly) {
  Options o = LimitOptions();
  o.max_heads_per_address = 4;
  o.max_control_per_address = 3;
  Start(o);
  struct Case {
    std::string name;
    bool control_port;
    int limit;
    std::string prefix;  // what each held connection has sent
    std::string body;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"request heads", false, 4, "GET / HTTP/1.1\r\nHost: app.lo",
       "too many requests in progress from your address\n",
       "refused 127.0.0.2: 4 request heads in progress"},
      {"agents' port", true, 3, "", "too many connections from your address\n",
       "Agents' port: refused 127.0.0.2: 3 connections open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = c.control_port ? control() : visitors();
    auto held = Hold("127.0.0.2", port, c.limit, c.prefix);
    auto refused = Client::Connect("127.0.0.2", port);
    ASSERT_NE(refused, nullptr);
    HttpAnswer a = AnswerOf(*refused);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(WaitUntil([&] { return log_.Contains(c.log); })) << log_.Text();

    // Another address is still served on both ports.
    EXPECT_EQ(Visit("127.0.0.3").body, "hello");
    RawAgent other;
    EXPECT_TRUE(other.Upgrade("127.0.0.3", control(), c.control_port ? "other1" : "other2"));
  }
}

// Over TLS an address's connections count as request heads from the moment they are accepted:
// clients that never finish their handshake use up their own address's share, and the next
// one is answered 429 over TLS once its handshake is done.
TEST(LimitsTls, SlowHandshakesCountAsHeads) {
  testsupport::TestCa ca({"localhost", "127.0.0.1"});
  Options o = LimitOptions();
  o.tls_cert_file = ca.Server().cert_file;
  o.tls_key_file = ca.Server().key_file;
  o.max_heads_per_address = 2;
  ThreadedServer server(o);
  std::vector<std::unique_ptr<Client>> silent;  // TCP only: no ClientHello ever comes
  for (int i = 0; i < 2; ++i) silent.push_back(Client::Connect("127.0.0.1", server.public_port()));
  auto [answer, end] = RunFor(TlsExchange(server.public_port(), ca.CaFile(), kHead));
  HttpAnswer a = ParseAnswer(answer);
  EXPECT_EQ(a.status, 429) << answer << end.message();
  EXPECT_EQ(a.body, "too many requests in progress from your address\n");
  // Once the silent ones are gone, the address's requests get as far as the routing (no agent).
  silent.clear();
  EXPECT_TRUE(WaitUntil([&] {
    auto [later, later_end] = RunFor(TlsExchange(server.public_port(), ca.CaFile(), kHead));
    return ParseAnswer(later).status == 502;
  }));
}

// The cap on visitor connections in total bites whatever the address: the answer says so with
// 503.
TEST_F(Limits, TotalCapsAnswer503) {
  struct Case {
    std::string name;
    std::size_t Options::*limit;
    std::string prefix;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"visitor connections", &Options::max_visitors, kHead, "too many connections\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = LimitOptions();
    o.*c.limit = 3;
    Start(o);
    auto held = Hold("127.0.0.2", visitors(), 2, c.prefix);
    auto more = Hold("127.0.0.3", visitors(), 1, c.prefix);
    if (c.prefix == kHead) {
      for (auto& h : held) EXPECT_TRUE(h->ReadUntil("hello"));
      EXPECT_TRUE(more[0]->ReadUntil("hello"));
    }
    auto refused = Client::Connect("127.0.0.4", visitors());
    ASSERT_NE(refused, nullptr);
    HttpAnswer a = AnswerOf(*refused);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, c.body);
    // Once one ends, a visitor gets through again.
    held.clear();
    EXPECT_TRUE(WaitUntil([&] { return Visit("127.0.0.4").body == "hello"; }, 20s));
    agent_.reset();
    server_.reset();
  }
}

// Slow request heads filling the table in total do not keep a newcomer out: the address holding
// the most loses its oldest head (cut, no answer), and the newcomer is served; a head from an
// address holding fewer stays.
TEST_F(Limits, FullHeadTableShedsTheHeaviestAddressesOldest) {
  Options o = LimitOptions();
  o.max_heads = 3;
  Start(o);
  auto crowd = Hold("127.0.0.2", visitors(), 2, "GET / HTTP/1.1\r\n");
  auto single = Hold("127.0.0.3", visitors(), 1, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(WaitUntil([&] { return server_->server().VisitorCount() == 3; }));
  EXPECT_EQ(Visit("127.0.0.4").body, "hello");
  EXPECT_EQ(crowd[0]->ReadToEnd(), "eof");
  EXPECT_EQ(crowd[0]->Got(), "");
  // The others still hold their heads and can finish them.
  ASSERT_TRUE(single[0]->Send("Host: app.localhost\r\n\r\n"));
  EXPECT_TRUE(single[0]->ReadUntil("hello"));
  ASSERT_TRUE(crowd[1]->Send("Host: app.localhost\r\n\r\n"));
  EXPECT_TRUE(crowd[1]->ReadUntil("hello"));
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("end=refused:head_shed"); })) << log_.Text();
}

// Behind a proxy that appends its own X-Forwarded-For line after the client's, the client's
// line cannot make it loopback: the proxy's line, the rightmost, names it. On both ports.
TEST_F(Limits, ForwardedForLinesAreReadAsOneList) {
  Options o = LimitOptions();
  auto [proxies, err] = TrustedProxies::Parse("127.0.0.5");
  ASSERT_FALSE(err);
  o.trusted_proxies = proxies;
  Start(o);
  const std::string forged = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.7\r\n";
  auto visitor = Client::Connect("127.0.0.5", visitors());
  ASSERT_TRUE(visitor && visitor->Send("GET / HTTP/1.1\r\nHost: app.localhost\r\n" + forged +
                                       "Connection: close\r\n\r\n"));
  EXPECT_TRUE(visitor->ReadUntil("hello"));
  visitor.reset();
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("peer=203.0.113.7 "); })) << log_.Text();

  auto scrape = [&](const std::string& headers) {
    auto c = Client::Connect("127.0.0.5", control());
    if (!c || !c->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                       "Connection: close\r\n\r\n")) {
      return 0;
    }
    return AnswerOf(*c).status;
  };
  EXPECT_EQ(scrape("X-Forwarded-For: 127.0.0.1\r\n"), 200);
  EXPECT_EQ(scrape(forged), 403);
}

// Heads HTTP tells a server to refuse are refused with 400 and the reason in the body, on both
// ports alike: a visitor's is never routed, and the agents' port reads a request as the
// visitors' port does.
TEST_F(Limits, AmbiguousHeadsAreRefused) {
  Start(LimitOptions());
  struct Case {
    std::string name, head, body;
  };
  const std::vector<Case> cases = {
      {"space before the colon", "GET / HTTP/1.1\r\nHost : app.localhost\r\n\r\n",
       "malformed header name\n"},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-A: 1\r\n 2\r\n\r\n",
       "folded header line\n"},
      {"bare LF", "GET / HTTP/1.1\r\nX-A: 1\nHost: app.localhost\r\n\r\n",
       "line not ended by CRLF\n"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: app.localhost\r\nHost: x.localhost\r\n\r\n",
       "more than one Host header\n"},
  };
  for (const auto& c : cases) {
    for (const std::uint16_t port : {visitors(), control()}) {
      SCOPED_TRACE(c.name + (port == control() ? " (agents' port)" : " (visitors' port)"));
      auto v = Client::Connect("127.0.0.2", port);
      ASSERT_TRUE(v && v->Send(c.head));
      HttpAnswer a = AnswerOf(*v);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, c.body);
    }
  }
}

// A connection to the agents' port that has not upgraded lives a bounded time from its accept
// whatever it sends, makes a bounded number of requests, and when the table of such connections
// is full the address holding the most loses its oldest, so an agent still gets in.
TEST_F(Limits, AgentsPortConnectionsBeforeTheUpgradeAreBounded) {
  Options o = LimitOptions();
  o.head_timeout = 1s;
  o.max_control_requests = 3;
  o.max_control_pending = 3;
  Start(o);
  const std::string junk = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Asking again and again does not extend its life.
  auto chatty = Client::Connect("127.0.0.2", control());
  ASSERT_NE(chatty, nullptr);
  int answers = 0;
  const auto start = std::chrono::steady_clock::now();
  while (chatty->Send(junk) && std::chrono::steady_clock::now() - start < 10s) {
    if (!chatty->ReadUntil("not found\n", 2s)) break;
    ++answers;
    chatty->Take();
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_LE(answers, 3);
  EXPECT_NE(chatty->ReadToEnd(5s), "") << "still open";

  // Pipelined: the last request it may make is answered with Connection: close, then the end.
  auto pipelined = Client::Connect("127.0.0.2", control());
  ASSERT_TRUE(pipelined && pipelined->Send(junk + junk + junk + junk));
  EXPECT_EQ(pipelined->ReadToEnd(), "eof");
  const std::string got = pipelined->Got();
  std::size_t n = 0;
  for (auto at = got.find("HTTP/1.1 404"); at != std::string::npos;
       at = got.find("HTTP/1.1 404", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 3u) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;

  // Three idle connections fill the table; an agent from elsewhere still upgrades, and the oldest
  // idle one is cut for it.
  o.head_timeout = 60s;
  agent_.reset();
  server_.reset();
  Start(o);
  auto idle = Hold("127.0.0.2", control(), 3, "");
  ASSERT_TRUE(WaitUntil([&] { return server_->server().PendingControlCount() == 3; }));
  RawAgent newcomer;
  EXPECT_TRUE(newcomer.Upgrade("127.0.0.3", control(), "newcomer"));
  EXPECT_EQ(idle[0]->ReadToEnd(), "eof");
}

// What anyone can make the server log is bounded: refused upgrades are rate-limited and the
// values they carry cut short, and an access line does not grow with the Host header.
TEST_F(Limits, PeerSuppliedValuesCannotFloodTheLog) {
  Start(LimitOptions());
  const std::string huge(60000, 'x');
  const std::size_t before = log_.Text().size();
  for (int i = 0; i < 50; ++i) {
    auto c = Client::Connect("127.0.0.2", control());
    ASSERT_TRUE(c && c->Send("GET /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "X-Tunnel-Auth: wrong\r\nX-Tunnel-Subdomain: " +
                             huge + "\r\n\r\n"));
    EXPECT_EQ(AnswerOf(*c).status, 401);
  }
  auto v = Client::Connect("127.0.0.2", visitors());
  ASSERT_TRUE(v && v->Send("GET / HTTP/1.1\r\nHost: " + huge + ".localhost\r\n\r\n"));
  EXPECT_EQ(AnswerOf(*v).status, 502);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("end=refused:no_agent"); }));
  const std::string grown = log_.Text().substr(before);
  EXPECT_LT(grown.size(), 4000u) << grown.substr(0, 2000);
  EXPECT_NE(grown.find("(60000 bytes)"), std::string::npos) << grown.substr(0, 2000);
}

// An agent whose local service is down ends each stream without a byte: the visitor gets a 502
// that says so, not an empty reply, and the access log and metrics count it on its own.
TEST_F(Limits, LocalServiceDownAnswers502) {
  Start(LimitOptions());
  // Nothing listens on port 1 of this machine.
  auto broken = AddAgent("broken", "127.0.0.1:1");
  auto v = Client::Connect("127.0.0.2", visitors());
  ASSERT_TRUE(v && v->Send("GET / HTTP/1.1\r\nHost: broken.localhost\r\n\r\n"));
  HttpAnswer a = AnswerOf(*v);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "the agent for subdomain \"broken\" could not reach its local service\n");
  v.reset();  // the line is written when the visitor has gone too
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("end=local_unreachable"); })) << log_.Text();
  HttpAnswer m = Request(control(), "GET", "/metrics");
  EXPECT_NE(m.body.find("tunnel_visitor_connections_total{outcome=\"local_unreachable\"} 1"),
            std::string::npos)
      << m.body;
}

// An agent holding as many streams as it takes: the next visitor gets a 503 that says so,
// counted with the refusals, instead of a stream the agent would reset on arrival; once one of
// them ends, a visitor is served again. (An agent takes 4096 streams; here a real agent is
// given a cap of 3, and the server told so, to keep the test small.)
TEST_F(Limits, VisitorsBeyondTheAgentsStreamsAreRefused) {
  Options o = LimitOptions();
  o.max_visitors_per_agent = 0;
  o.mux.max_outgoing_streams = 3;
  Start(o);
  multiplex::Options agent_mux;
  agent_mux.max_incoming_streams = 3;
  TestAgent capped("ws://127.0.0.1:" + std::to_string(control()) + "/_control", "capped", kToken,
                   service_.Addr(), agent_mux);
  ASSERT_FALSE(capped.Connect());
  const std::string head = "GET / HTTP/1.1\r\nHost: capped.localhost\r\n\r\n";

  auto held = Hold("127.0.0.2", visitors(), 3, head);
  for (auto& h : held) ASSERT_TRUE(h->ReadUntil("hello"));
  for (int i = 0; i < 2; ++i) {
    auto refused = Client::Connect("127.0.0.2", visitors());
    ASSERT_TRUE(refused && refused->Send(head));
    HttpAnswer a = AnswerOf(*refused);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "too many streams open to subdomain \"capped\"\n");
  }
  HttpAnswer m = Request(control(), "GET", "/metrics");
  EXPECT_NE(m.body.find("tunnel_refusals_total{reason=\"streams_per_agent\"} 2"), std::string::npos)
      << m.body;
  // Refused here, so the agent never had one to reset.
  EXPECT_FALSE(log_.Contains("forcing connection reset")) << log_.Text();

  held.pop_back();
  EXPECT_TRUE(WaitUntil([&] {
    auto c = Client::Connect("127.0.0.3", visitors());
    return c && c->Send(head) && c->ReadUntil("hello", 2s);
  }));
}

// A local service with a large answer (8 MiB) that it writes as fast as it is taken.
asio::awaitable<void> Large(tcp::socket s) {
  if (!co_await ReadRequestHeadOf(s)) co_return;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(head), kUse);
  const std::string block(65536, 'z');
  for (int i = 0; i < 128; ++i) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), kUse);
    if (ec) co_return;
  }
  co_await ReadAll(s);
}

// A visitor that stops taking its answer holds little more of it than its stream's window (the
// server's socket keeps few unsent bytes for it, so forwarding stops pulling the agent's bytes
// through), and it is reset once no byte moves for the send time-out; the access log says why.
TEST_F(Limits, AVisitorThatStopsReadingHoldsLittleAndIsResetAfterTheSendTimeout) {
  Service large(Large);
  Options o = LimitOptions();
  o.send_timeout = 1s;
  Start(o);
  auto big = AddAgent("big", large.Addr());
  auto v = Client::Connect("127.0.0.2", visitors());
  ASSERT_TRUE(v && v->Send("GET / HTTP/1.1\r\nHost: big.localhost\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("end=send_timeout"); }, 20s)) << log_.Text();
  std::smatch m;
  const std::string text = log_.Text();
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex("to_visitor=([0-9]+) ms=[0-9]+ end=send_timeout")));
  // Its kernel's receive buffer, what the server's socket has in flight and 64 KiB unsent.
  EXPECT_LT(std::stoul(m[1]), 1u << 20) << m[0];
  EXPECT_EQ(v->ReadToEnd(20s), "reset");
}

// An agent holding its cap of visitor connections, or one address holding its share of them:
// the next such visitor gets a one-line refusal, while another agent's visitors pass (and for
// the share, another address's too); a connection that ends frees its place.
TEST_F(Limits, PerAgentCapsLeaveOthersAlone) {
  struct Case {
    std::string name;
    std::size_t Options::*limit;
    int status;
    std::string body;
    bool other_address_served;
  };
  const std::vector<Case> cases = {
      {"per agent", &Options::max_visitors_per_agent, 503,
       "too many connections to subdomain \"app\"\n", false},
      {"per address and agent", &Options::max_visitors_per_address_per_agent, 429,
       "too many connections from your address to subdomain \"app\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = LimitOptions();
    o.*c.limit = 2;
    Start(o);
    auto other = AddAgent("other", service_.Addr());

    auto held = Hold("127.0.0.2", visitors(), 2, kHead);
    for (auto& h : held) ASSERT_TRUE(h->ReadUntil("hello"));
    auto refused = Client::Connect("127.0.0.2", visitors());
    ASSERT_TRUE(refused && refused->Send(kHead));
    HttpAnswer a = AnswerOf(*refused);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.other_address_served) EXPECT_EQ(Visit("127.0.0.3").body, "hello");

    auto to_other = Client::Connect("127.0.0.2", visitors());
    ASSERT_TRUE(to_other && to_other->Send("GET / HTTP/1.1\r\nHost: other.localhost\r\n\r\n"));
    EXPECT_TRUE(to_other->ReadUntil("hello"));

    held.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return Visit("127.0.0.3").body == "hello"; }, 20s));
    agent_.reset();
    server_.reset();
  }
}

// A visitor connection that carries nothing either way for the idle time is cut (a reset, not
// an end that looks complete), while one that keeps talking outlives many idle periods.
TEST_F(Limits, IdleConnectionsEndActiveOnesStay) {
  Service echo(Echo);
  Options o = LimitOptions();
  o.idle_timeout = 1s;
  Start(o);
  auto echo_agent = AddAgent("echo", echo.Addr());
  const std::string head = "GET / HTTP/1.1\r\nHost: echo.localhost\r\n\r\n";

  auto idle = Client::Connect("127.0.0.2", visitors());
  auto active = Client::Connect("127.0.0.3", visitors());
  ASSERT_TRUE(idle && active);
  ASSERT_TRUE(idle->Send(head) && active->Send(head));
  ASSERT_TRUE(idle->ReadUntil(head) && active->ReadUntil(head));
  // The active one talks every 100 ms for four idle periods, and is answered every time.
  for (int i = 0; i < 40; ++i) {
    const std::string word = "ping" + std::to_string(i) + ";";
    ASSERT_TRUE(active->Send(word));
    ASSERT_TRUE(active->ReadUntil(word)) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(idle->ReadToEnd(20s), "reset");
  ASSERT_TRUE(active->Send("still here"));
  EXPECT_TRUE(active->ReadUntil("still here"));
}

// The built program, started with extra arguments, with its two ports read from its log.
struct Program {
  std::unique_ptr<Process> process;
  std::uint16_t control = 0, visitors = 0;

  static Program Start(std::vector<std::string> prefix, std::vector<std::string> extra) {
    const std::string tokens = ::testing::TempDir() + "/limits-tokens";
    std::ofstream(tokens) << kToken << "\n";
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a : {std::string(TUNNEL_SERVER_BIN), std::string("-listen"),
                          std::string("127.0.0.1:0"), std::string("-public"),
                          std::string("127.0.0.1:0"), std::string("-tokens-file"), tokens}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    Program p;
    p.process = Process::Start(argv);
    if (!p.process || !p.process->WaitForStderr("Visitors: listening", 20s)) return p;
    const std::string log = p.process->Stderr();
    std::smatch m;
    if (std::regex_search(log, m, std::regex("Agents: listening on [0-9.]+:([0-9]+)"))) {
      p.control = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    if (std::regex_search(log, m, std::regex("Visitors: listening on [0-9.]+:([0-9]+)"))) {
      p.visitors = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    return p;
  }
  std::string ControlUrl() const {
    return "ws://127.0.0.1:" + std::to_string(control) + "/_control";
  }
};

// A local service with a slow answer: 20 pieces of 1000 bytes, 100 ms apart.
asio::awaitable<void> SlowDownload(tcp::socket s) {
  if (!co_await ReadRequestHeadOf(s)) co_return;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(head), kUse);
  asio::steady_timer pause(s.get_executor());
  for (int i = 0; i < 20; ++i) {
    std::string piece(1000, static_cast<char>('a' + i));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), kUse);
    if (ec) co_return;
    pause.expires_after(100ms);
    co_await pause.async_wait(kUse);
  }
}

// SIGTERM: no new connections, every agent is told with a Go Away, a download in flight
// finishes whole, and the program exits 0 once it has.
TEST(LimitsProgram, SigtermDrains) {
  Service slow(SlowDownload);
  Program p = Program::Start({}, {"-drain", "20s"});
  ASSERT_NE(p.visitors, 0) << (p.process ? p.process->Stderr() : "");
  TestAgent agent(p.ControlUrl(), "app", kToken, slow.Addr());
  ASSERT_FALSE(agent.Connect());
  RawAgent watcher;
  ASSERT_TRUE(watcher.Upgrade("127.0.0.3", p.control, "watcher"));

  auto visitor = Client::Connect("127.0.0.2", p.visitors);
  ASSERT_TRUE(visitor && visitor->Send(kHead));
  ASSERT_TRUE(visitor->ReadUntil("aaa"));
  p.process->Kill(SIGTERM);

  EXPECT_TRUE(watcher.SeesGoAway());
  EXPECT_EQ(Client::Connect("127.0.0.3", p.visitors), nullptr);  // no longer accepting
  EXPECT_EQ(visitor->ReadToEnd(20s), "eof");
  HttpAnswer a = ParseAnswer(visitor->Got());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 20000u);
  EXPECT_EQ(a.body.substr(19000), std::string(1000, 't'));
  visitor.reset();
  EXPECT_EQ(p.process->Wait(30s), 0) << p.process->Stderr();
  EXPECT_NE(p.process->Stderr().find("Shutting down"), std::string::npos);
}

// With a low open-files limit and the visitors' port flooded, the visitors' side stops taking
// connections short of the limit: an agent still connects, and once the flood is gone a
// visitor is served. The server never stops accepting for good.
TEST(LimitsProgram, DescriptorReserveKeepsAgentsIn) {
  Service hello(Hello);
  Program p = Program::Start({"prlimit", "--nofile=64:64", "--"},
                             {"-max-heads-per-address", "0", "-idle-timeout", "1m"});
  ASSERT_NE(p.visitors, 0) << (p.process ? p.process->Stderr() : "");
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 80; ++i) {
    flood.push_back(Client::Connect("127.0.0.2", p.visitors));
    ASSERT_NE(flood.back(), nullptr) << i;
  }
  ASSERT_TRUE(p.process->WaitForStderr("Visitors' port: paused", 20s)) << p.process->Stderr();

  TestAgent agent(p.ControlUrl(), "app", kToken, hello.Addr());
  auto err = agent.Connect();
  EXPECT_FALSE(err) << err.Message();

  flood.clear();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = Client::Connect("127.0.0.3", p.visitors);
        if (!c || !c->Send(kHead)) return false;
        return c->ReadUntil("hello", 5s);
      },
      30s))
      << p.process->Stderr();
  EXPECT_EQ(p.process->Stderr().find("Too many open files"), std::string::npos);
}

// Not part of the suite (it takes a minute and thousands of descriptors): run it with
//   server_test --gtest_also_run_disabled_tests --gtest_filter='*HoldThousands*'
// One address holds 2,000 idle visitor connections and 2,000 slow request heads; another
// address's requests (to another agent) are timed, and the server's resident memory and descriptors
// are read. Once with the default limits, once with the limits raised above the load.
TEST(LimitsLoad, DISABLED_HoldThousands) {
  constexpr int kEach = 2000;
  constexpr int kProbes = 200;
  Service hello(Hello);
  struct Config {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Config> configs = {
      {"default limits", {}},
      {"limits above the load",
       {"-max-visitors-per-agent", "4096", "-max-heads-per-address", "4096", "-max-heads", "8192"}},
  };
  for (const auto& config : configs) {
    Program p = Program::Start({}, config.args);
    ASSERT_NE(p.visitors, 0) << (p.process ? p.process->Stderr() : "");
    TestAgent agent(p.ControlUrl(), "app", kToken, hello.Addr());
    ASSERT_FALSE(agent.Connect());
    // The other address's visitors go to an agent of their own: "app" is at its cap.
    TestAgent probe_agent(p.ControlUrl(), "probe", kToken, hello.Addr());
    ASSERT_FALSE(probe_agent.Connect());
    const long rss_before = testsupport::RssKiB(p.process->pid());
    const int fds_before = testsupport::OpenFds(p.process->pid());

    std::vector<std::unique_ptr<Client>> idle, heads;
    int joined = 0, held_heads = 0;
    for (int i = 0; i < kEach; ++i) {
      idle.push_back(Client::Connect("127.0.0.2", p.visitors));
      ASSERT_TRUE(idle.back() && idle.back()->Send(kHead));
      // A refused one is answered at once too, but its connection lingers: the head decides.
      if (idle.back()->ReadUntil("\r\n\r\n", 10s) &&
          idle.back()->Got().starts_with("HTTP/1.1 200")) {
        ++joined;
      }
    }
    for (int i = 0; i < kEach; ++i) {
      heads.push_back(Client::Connect("127.0.0.2", p.visitors));
      ASSERT_TRUE(heads.back() && heads.back()->Send("GET / HTTP/1.1\r\nHost: app.lo"));
    }
    // Refused heads are answered as soon as the server accepts them; the ones still held have
    // had no answer. Counted until the count settles (without waiting on any one connection:
    // the head time-out is running).
    for (int last = -1; held_heads != last;) {
      last = held_heads;
      held_heads = 0;
      std::this_thread::sleep_for(300ms);
      for (auto& h : heads) {
        if (!h->ReadUntil("\r\n\r\n", 0ms)) ++held_heads;
      }
    }

    std::vector<double> ms;
    for (int i = 0; i < kProbes; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto c = Client::Connect("127.0.0.3", p.visitors);
      ASSERT_TRUE(c && c->Send("GET / HTTP/1.1\r\nHost: probe.localhost\r\n\r\n") &&
                  c->ReadUntil("hello", 10s));
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    const long rss = testsupport::RssKiB(p.process->pid());
    const int fds = testsupport::OpenFds(p.process->pid());
    // Refused connections linger for a second after their answer: what stays is the cost of
    // the held ones.
    std::this_thread::sleep_for(3s);
    const long rss_settled = testsupport::RssKiB(p.process->pid());
    const int fds_settled = testsupport::OpenFds(p.process->pid());
    std::printf(
        "%s: %d idle connections joined (of %d), %d slow heads held (of %d); other address: "
        "%d requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms; server RSS %ld KiB (%ld before), "
        "%d descriptors (%d before); 3 s later RSS %ld KiB, %d descriptors\n",
        config.name.c_str(), joined, kEach, held_heads, kEach, kProbes, ms[ms.size() / 2],
        ms[ms.size() * 99 / 100], ms.back(), rss, rss_before, fds, fds_before, rss_settled,
        fds_settled);
    idle.clear();
    heads.clear();
    p.process->Kill(SIGTERM);
    EXPECT_EQ(p.process->Wait(30s), 0);
  }
}

}  // namespace
}  // namespace tunnel::server
