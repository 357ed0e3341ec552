// A broken tunnel is never a complete answer. Answers here are delimited by the end of the
// connection (HTTP/1.0, no length), so a visitor can only tell a whole answer from a cut one by
// how the connection ends: only the agent's FIN may end it cleanly; an agent that resets the
// stream, a session that dies and a stream that fails all reset the visitor's connection (over
// TLS without close_notify). The other way round, a visitor that resets its connection makes
// the server reset the stream, so the agent's service is not told the request was complete.
// The agent is scripted frame by frame over a real WebSocket; visitors are real sockets.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "internal/multiplex/frame.hpp"
#include "internal/net/socket_stream.hpp"
#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace testing;
using multiplex::FrameType;
using multiplex::kFlagAck;
using multiplex::kFlagFin;
using multiplex::kFlagRst;
using multiplex::kFlagSyn;
using net::TlsSocket;

constexpr char kToken[] = "token-for-abort-tests";
const std::string kRequest = "GET /file HTTP/1.0\r\nHost: app.localhost\r\n\r\n";
// No Content-Length: the body ends where the connection ends.
const std::string kFirstPart =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(20000, 'a');
const std::string kSecondPart(30000, 'b');

// A client socket of either kind; TLS trusts the test authority and expects "localhost".
template <class Socket>
Socket NewSocket(asio::any_io_executor ex, asio::ssl::context& tls);
template <>
tcp::socket NewSocket(asio::any_io_executor ex, asio::ssl::context&) {
  return tcp::socket(ex);
}
template <>
TlsSocket NewSocket(asio::any_io_executor ex, asio::ssl::context& tls) {
  TlsSocket s(ex, tls);
  s.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  return s;
}

asio::awaitable<boost::system::error_code> Handshake(tcp::socket&) {
  co_return boost::system::error_code();
}
asio::awaitable<boost::system::error_code> Handshake(TlsSocket& s) {
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, kUse);
  co_return ec;
}

template <class Socket>
asio::awaitable<std::optional<Socket>> Dial(std::uint16_t port, asio::ssl::context& tls) {
  Socket s = NewSocket<Socket>(co_await asio::this_coro::executor, tls);
  auto [cec] =
      co_await net::Lowest(s).async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  EXPECT_FALSE(cec) << cec.message();
  if (cec) co_return std::nullopt;
  auto hec = co_await Handshake(s);
  EXPECT_FALSE(hec) << hec.message();
  if (hec) co_return std::nullopt;
  co_return std::optional<Socket>(std::move(s));
}

// What a visitor reads until its connection ends, and how it ended.
struct Received {
  std::string data;
  boost::system::error_code end;
};

template <class Socket>
asio::awaitable<Received> ReadUntil(Socket& s, std::size_t at_least) {
  Received r;
  char buf[16384];
  while (r.data.size() < at_least) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    r.data.append(buf, n);
    if (ec) {
      r.end = ec;
      break;
    }
  }
  co_return r;
}

// An agent played frame by frame: the multiplexer's frames written and read by hand.
template <class Socket>
class ScriptedAgent {
 public:
  struct Frame {
    multiplex::Header h;
    std::string payload;
  };

  explicit ScriptedAgent(Socket s) : ws_(std::move(s)) {}

  asio::awaitable<bool> Upgrade(const std::string& subdomain) {
    ws_.set_option(ws::stream_base::decorator([subdomain](ws::request_type& req) {
      req.set("X-Tunnel-Subdomain", subdomain);
      req.set("X-Tunnel-Auth", kToken);
    }));
    auto [ec] = co_await ws_.async_handshake("localhost", "/_control", kUse);
    EXPECT_FALSE(ec) << ec.message();
    ws_.binary(true);
    co_return !ec;
  }

  // The server's next frame on stream id (frames of other streams and pings are skipped), or
  // nothing once the connection has ended.
  asio::awaitable<std::optional<Frame>> Next(std::uint32_t id) {
    for (;;) {
      while (pending_.size() >= multiplex::kHeaderSize) {
        Frame f;
        f.h = multiplex::Decode(reinterpret_cast<const std::uint8_t*>(pending_.data()));
        const bool data = f.h.type == static_cast<std::uint8_t>(FrameType::kData);
        const std::size_t size = multiplex::kHeaderSize + (data ? f.h.length : 0);
        if (pending_.size() < size) break;
        f.payload = pending_.substr(multiplex::kHeaderSize, size - multiplex::kHeaderSize);
        pending_.erase(0, size);
        if (f.h.type == static_cast<std::uint8_t>(FrameType::kPing)) {
          // The server times the round trip (to size its windows): answer as an agent would.
          if ((f.h.flags & kFlagSyn) != 0)
            co_await Send(FrameType::kPing, kFlagAck, 0, "", f.h.length);
          continue;
        }
        if (f.h.stream_id == id || (id == 0 && (f.h.flags & kFlagSyn) != 0)) co_return f;
      }
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, kUse);
      if (ec) co_return std::nullopt;
      pending_ += beast::buffers_to_string(buf.data());
    }
  }

  asio::awaitable<void> Send(FrameType type, std::uint16_t flags, std::uint32_t id,
                             const std::string& payload = "", std::uint32_t length = 0) {
    if (!payload.empty()) length = static_cast<std::uint32_t>(payload.size());
    auto h = multiplex::Encode(type, flags, id, length);
    std::string msg(h.begin(), h.end());
    msg += payload;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(msg), kUse);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Takes the stream the server opens for a visitor: its SYN, the request (all of it), the
  // FIN when the visitor has already ended its side, then the acknowledgement.
  asio::awaitable<std::uint32_t> TakeStream(const std::string& request, bool expect_fin) {
    auto syn = co_await Next(0);
    if (!syn) co_return 0;
    const std::uint32_t id = syn->h.stream_id;
    std::string got;
    bool fin = false;
    while (got.size() < request.size() || fin != expect_fin) {
      auto f = co_await Next(id);
      if (!f) co_return 0;
      got += f->payload;
      fin = fin || (f->h.flags & kFlagFin) != 0;
    }
    EXPECT_EQ(got, request);
    co_await Send(FrameType::kWindowUpdate, kFlagAck, id);
    co_return id;
  }

  // Drops the connection under the session, without a WebSocket close.
  void Drop() {
    boost::system::error_code ignored;
    net::Lowest(ws_.next_layer()).close(ignored);
  }

 private:
  ws::stream<Socket> ws_;
  std::string pending_;
};

// Polls (without blocking the caller's loop) until the server has registered the agent.
asio::awaitable<bool> Registered(ThreadedServer& server) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && server.server().AgentCount() != 1; ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(kUse);
  }
  co_return server.server().AgentCount() == 1;
}

enum class Ending {
  kAgentFin,          // the agent's clean end: the only complete answer
  kAgentReset,        // the agent resets the stream mid-body
  kTransportDropped,  // the agent's connection drops mid-body: the session dies
  kProtocolError,     // a frame beyond the stream's window: the session fails
  kCloseTimer,        // the visitor is done sending; the agent never ends its answer
};

struct Fixture {
  // close_timeout: how long a stream the visitor has ended waits for the agent's end.
  Fixture(bool tls, std::chrono::milliseconds close_timeout) {
    Options o;
    o.tokens = {kToken};
    o.head_timeout = 5s;
    o.mux.stream_close_timeout = close_timeout;
    if (tls) {
      o.tls_cert_file = ca.Server().cert_file;
      o.tls_key_file = ca.Server().key_file;
      client_tls.load_verify_file(ca.CaFile());
      client_tls.set_verify_mode(asio::ssl::verify_peer);
    }
    server = std::make_unique<ThreadedServer>(o);
  }

  testsupport::TestCa ca{{"localhost", "127.0.0.1"}};
  asio::ssl::context client_tls{asio::ssl::context::tls_client};
  std::unique_ptr<ThreadedServer> server;
};

// The visitor's whole exchange for one way the answer ends; also whether the agent saw the
// server reset the stream.
template <class Socket>
asio::awaitable<std::pair<Received, bool>> Answer(Fixture& fx, Ending ending) {
  std::pair<Received, bool> out;
  auto agent_socket = co_await Dial<Socket>(fx.server->control_port(), fx.client_tls);
  if (!agent_socket) co_return out;
  ScriptedAgent<Socket> agent(std::move(*agent_socket));
  if (!co_await agent.Upgrade("app")) co_return out;
  EXPECT_TRUE(co_await Registered(*fx.server));

  auto visitor = co_await Dial<Socket>(fx.server->public_port(), fx.client_tls);
  if (!visitor) co_return out;
  co_await asio::async_write(*visitor, asio::buffer(kRequest), kUse);
  const std::uint32_t id = co_await agent.TakeStream(kRequest, false);
  if (id == 0) co_return out;
  co_await agent.Send(FrameType::kData, 0, id, kFirstPart);
  Received first = co_await ReadUntil(*visitor, kFirstPart.size());
  EXPECT_EQ(first.data, kFirstPart);
  EXPECT_FALSE(first.end) << first.end.message();

  switch (ending) {
    case Ending::kAgentFin: co_await agent.Send(FrameType::kData, kFlagFin, id, kSecondPart); break;
    case Ending::kAgentReset: co_await agent.Send(FrameType::kWindowUpdate, kFlagRst, id); break;
    case Ending::kTransportDropped: agent.Drop(); break;
    case Ending::kProtocolError:
      co_await agent.Send(FrameType::kData, 0, id, "", 0x7fffffff);
      break;
    case Ending::kCloseTimer: {
      // The visitor's end comes through as a FIN; the close timer then resets the stream.
      co_await net::CloseWrite(*visitor);
      std::uint16_t flags = 0;
      while ((flags & kFlagRst) == 0) {
        auto f = co_await agent.Next(id);
        if (!f) break;
        flags |= f->h.flags;
      }
      out.second = flags == (kFlagFin | kFlagRst);
      break;
    }
  }
  Received rest = co_await ReadUntil(*visitor, SIZE_MAX);
  out.first.data = first.data + rest.data;
  out.first.end = rest.end;
  co_return out;
}

TEST(BrokenTunnel, OnlyTheAgentsFinEndsTheVisitorsConnectionCleanly) {
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case cases[] = {
      {"agent's FIN", Ending::kAgentFin},
      {"agent resets the stream", Ending::kAgentReset},
      {"agent's transport dropped", Ending::kTransportDropped},
      {"protocol error on the stream", Ending::kProtocolError},
      {"close timer gives up on the agent", Ending::kCloseTimer},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", TLS" : ", plain"));
      Fixture fx(tls, 300ms);
      auto [seen, agent_saw_reset] =
          tls ? RunFor(Answer<TlsSocket>(fx, c.ending)) : RunFor(Answer<tcp::socket>(fx, c.ending));
      if (c.ending == Ending::kAgentFin) {
        EXPECT_EQ(seen.data.size(), kFirstPart.size() + kSecondPart.size());
        EXPECT_TRUE(seen.data == kFirstPart + kSecondPart);
        // Over TLS the server's close_notify comes first: a clean end, not a truncation.
        EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
        continue;
      }
      // Not a byte after the break, and no end a reader could take for a whole answer.
      EXPECT_TRUE(seen.data == kFirstPart) << seen.data.size();
      EXPECT_EQ(seen.end, asio::error::connection_reset) << seen.end.message();
      EXPECT_EQ(agent_saw_reset, c.ending == Ending::kCloseTimer);
    }
  }
}

// A visitor that resets its connection: the agent sees the stream reset, never a FIN after it.
// Also when the visitor had ended its side first (its FIN came through as one) and the
// connection fails under the answer.
template <class Socket>
asio::awaitable<std::uint16_t> VisitorResets(Fixture& fx, bool visitor_done_first) {
  auto agent_socket = co_await Dial<Socket>(fx.server->control_port(), fx.client_tls);
  if (!agent_socket) co_return 0;
  ScriptedAgent<Socket> agent(std::move(*agent_socket));
  if (!co_await agent.Upgrade("app")) co_return 0;
  EXPECT_TRUE(co_await Registered(*fx.server));

  auto visitor = co_await Dial<Socket>(fx.server->public_port(), fx.client_tls);
  if (!visitor) co_return 0;
  co_await asio::async_write(*visitor, asio::buffer(kRequest), kUse);
  if (visitor_done_first) co_await net::CloseWrite(*visitor);
  const std::uint32_t id = co_await agent.TakeStream(kRequest, visitor_done_first);
  if (id == 0) co_return 0;
  co_await agent.Send(FrameType::kData, 0, id, kFirstPart);
  Received first = co_await ReadUntil(*visitor, kFirstPart.size());
  EXPECT_EQ(first.data.size(), kFirstPart.size());

  net::AbortConnection(net::Lowest(*visitor));
  // The server learns of it by reading (the visitor was still sending) or, once the visitor
  // has ended its side, by writing the rest of the answer.
  if (visitor_done_first) co_await agent.Send(FrameType::kData, 0, id, kSecondPart);
  std::uint16_t flags = 0;
  while ((flags & (kFlagRst | kFlagFin)) == 0) {
    auto f = co_await agent.Next(id);
    if (!f) break;
    flags |= f->h.flags;
  }
  co_return flags;
}

TEST(BrokenTunnel, VisitorResetResetsTheStream) {
  for (bool tls : {false, true}) {
    for (bool visitor_done_first : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain") +
                   (visitor_done_first ? ", after the visitor's FIN" : ""));
      // Far beyond the test's own time limit: the reset must not be the close timer's.
      Fixture fx(tls, 120s);
      std::uint16_t flags = tls ? RunFor(VisitorResets<TlsSocket>(fx, visitor_done_first))
                                : RunFor(VisitorResets<tcp::socket>(fx, visitor_done_first));
      EXPECT_EQ(flags, kFlagRst);
    }
  }
}

// Through the program's own agent: the visitor's reset reaches the local service as a reset,
// never as the end of a complete request.
TEST(BrokenTunnel, VisitorResetReachesTheAgentsServiceAsAReset) {
  Fixture fx(false, 120s);
  auto service_end = std::make_shared<std::promise<boost::system::error_code>>();
  // Answers the head at once, then reads until the visitor's side ends.
  Service service([service_end](tcp::socket s) -> asio::awaitable<void> {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (got.find("\r\n\r\n") == std::string::npos && !ec) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), kUse);
      got.append(buf, n);
    }
    if (!ec) co_await asio::async_write(s, asio::buffer(kFirstPart), kUse);
    while (!ec) std::tie(ec, std::ignore) = co_await s.async_read_some(asio::buffer(buf), kUse);
    service_end->set_value(ec);
  });
  TestAgent agent("ws://127.0.0.1:" + std::to_string(fx.server->control_port()) + "/_control",
                  "app", kToken, service.Addr());
  base::Error err = agent.Connect();
  ASSERT_FALSE(err) << err.Message();
  auto ended = service_end->get_future();

  Received first = RunFor([](std::uint16_t port) -> asio::awaitable<Received> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
    if (cec) co_return Received{"", cec};
    co_await asio::async_write(s, asio::buffer(kRequest), kUse);
    Received r = co_await ReadUntil(s, kFirstPart.size());
    net::AbortConnection(s);
    co_return r;
  }(fx.server->public_port()));
  EXPECT_EQ(first.data.size(), kFirstPart.size()) << first.end.message();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  boost::system::error_code end = ended.get();
  EXPECT_EQ(end, asio::error::connection_reset) << end.message();
}

}  // namespace
}  // namespace tunnel::server
