// Outgoing connections against loopback peers: socket options, refusals, the time limits of
// connect, proxy answer and TLS handshake, and proxies that answer CONNECT badly.
#include "internal/net/dial.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "tests/support/run.hpp"

namespace tunnel::net {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using testsupport::RunCo;
// Each dial below runs with this limit, so a hung one fails the test.
constexpr auto kDialLimit = 20s;

// DialTcp's socket in an optional, so the result can travel through a future.
asio::awaitable<std::pair<std::optional<tcp::socket>, base::Error>> Tcp(
    std::string host, std::uint16_t port, std::chrono::seconds keepalive = {}) {
  auto [s, err] = co_await DialTcp(std::move(host), port, 30s, keepalive);
  co_return std::pair{std::optional<tcp::socket>(std::move(s)), err};
}

class DialTest : public ::testing::Test {
 protected:
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The peer: takes one connection and runs script on it.
  template <typename Script>
  void Serve(Script script) {
    asio::co_spawn(
        ctx_,
        [this, script]() -> asio::awaitable<void> {
          auto [ec, s] = co_await acceptor_.async_accept(kUse);
          if (!ec) co_await script(s);
        },
        testsupport::Rethrow);
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(DialTest, ConnectionHasNoDelayAndKeepAlive) {
  Serve([](tcp::socket&) -> asio::awaitable<void> { co_return; });
  auto [sock, err] = RunCo(ctx_, Tcp("127.0.0.1", Port(), 30s), kDialLimit);
  ASSERT_FALSE(err) << err.Message();
  auto& s = *sock;
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(getsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 30);
  ASSERT_EQ(getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 30);
}

TEST_F(DialTest, RefusedConnectionNamesTheTarget) {
  std::uint16_t port = Port();
  acceptor_.close();
  auto [s, err] = RunCo(ctx_, Tcp("127.0.0.1", port), kDialLimit);
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(s->is_open());
}

struct ProxyCase {
  const char* name;
  std::string answer;  // what the fake proxy sends after reading the CONNECT request
  bool hang;           // then keeps silent instead of closing
  std::string error;   // a part of the message; "" for success
};

TEST_F(DialTest, ProxyAnswersToConnect) {
  std::vector<ProxyCase> cases = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", true, ""},
      {"established, HTTP/1.0", "HTTP/1.0 200 OK\r\nProxy-agent: test\r\n\r\n", true, ""},
      {"refused", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", true,
       "refused CONNECT to example.test:443: 502 Bad Gateway"},
      {"garbage", "hello\r\n\r\n", false, "malformed answer to CONNECT"},
      {"closed early", "HTTP/1.1 200", false, "connection closed before the answer to CONNECT"},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'a'), true,
       "answer to CONNECT too large"},
      {"bytes behind the answer", "HTTP/1.1 200 OK\r\n\r\nSSH-2.0", true,
       "unexpected data after the answer"},
      {"silent", "", true, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    Serve([&](tcp::socket& s) -> asio::awaitable<void> {
      asio::streambuf buf;
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", kUse);
      request.assign(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + static_cast<long>(n));
      co_await asio::async_write(s, asio::buffer(c.answer), kUse);
      if (c.hang) {
        char tmp[64];
        co_await s.async_read_some(asio::buffer(tmp), kUse);  // until the client goes
      }
    });
    ProxyConfig proxy = ProxyConfig::FromValues(
        "http://user:pa%3Ass@127.0.0.1:" + std::to_string(Port()), "", "", false);
    DialTimeouts t;
    t.proxy_answer = 300ms;
    // Not secure: the tunnel is all this test looks at.
    Endpoint ep{false, "example.test", 443};
    auto [transport, err] = RunCo(ctx_, DialEndpoint(ep, proxy, t), kDialLimit);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_NE(transport, nullptr);
    } else {
      EXPECT_THAT(err.Message(), StartsWith("proxy http://127.0.0.1:" + std::to_string(Port())));
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
      EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("pa")));
      EXPECT_EQ(transport, nullptr);
    }
    EXPECT_THAT(request,
                StartsWith("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"));
    // "user:pa:ss" in Base64.
    EXPECT_THAT(request, HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"));
    transport.reset();
    ctx_.restart();
    ctx_.run_for(20ms);
  }
}

TEST_F(DialTest, TlsHandshakeHasATimeLimit) {
  Serve([](tcp::socket& s) -> asio::awaitable<void> {
    char tmp[4096];
    for (;;) {  // reads the ClientHello and never answers
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kUse);
      if (ec) co_return;
    }
  });
  DialTimeouts t;
  t.tls_handshake = 200ms;
  Endpoint ep{true, "localhost", Port()};
  ProxyConfig direct = ProxyConfig::FromValues("", "", "", false);
  auto [transport, err] = RunCo(ctx_, DialEndpoint(ep, direct, t), kDialLimit);
  EXPECT_EQ(err.Message(), "tls: handshake: i/o timeout");
  EXPECT_TRUE(base::Is(err, base::Errc::kTimeout));
}

TEST_F(DialTest, OnlyPlainHttpProxiesAreUsed) {
  ProxyConfig proxy = ProxyConfig::FromValues("", "https://127.0.0.1:1", "", false);
  Endpoint ep{true, "example.test", 443};
  DialTimeouts t;
  auto [transport, err] = RunCo(ctx_, DialEndpoint(ep, proxy, t), kDialLimit);
  EXPECT_EQ(err.Message(), "proxy https://127.0.0.1:1: only http:// proxies are supported");
}

}  // namespace
}  // namespace tunnel::net
