// A reverse proxy in front of the server: only the proxies the operator names are believed about
// the client behind them.
#include "internal/server/http/forwarded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"

namespace tunnel::server::testing {
namespace {

using ::testing::HasSubstr;

TEST(TrustedProxies, NamesAndForwardedClients) {
  auto [proxies, err] = TrustedProxies::Parse(" 127.0.0.1, 10.0.0.0/8,::1 ,fd00::/8");
  ASSERT_FALSE(err) << err.Message();
  struct Case {
    std::string addr;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.0.0.2", false},
                                         {"10.200.3.4", true},
                                         {"11.0.0.1", false},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"fd12::5", true},
                                         {"fe80::1", false}}) {
    EXPECT_EQ(proxies.Contains(asio::ip::make_address(c.addr)), c.trusted) << c.addr;
  }

  struct Forwarded {
    std::string header;
    std::string client;  // "0.0.0.0": nobody
  };
  const auto proxy = asio::ip::make_address("127.0.0.1");
  for (const Forwarded& f : std::vector<Forwarded>{
           {"203.0.113.7", "203.0.113.7"},
           {"198.51.100.1, 203.0.113.7", "203.0.113.7"},  // the client's own claim is left
           {"203.0.113.7, 10.1.2.3", "203.0.113.7"},      // a second proxy of ours
           {"203.0.113.7:5678", "203.0.113.7"},           // with a port
           {"[2001:db8::1]:443", "2001:db8::1"},          // IPv6 with a port
           {"2001:db8::1", "2001:db8::1"},                // IPv6 bare
           {"", "127.0.0.1"},                             // the proxy's own connection
           {"127.0.0.1", "127.0.0.1"},                    // a client on the proxy's machine
           {"::1, 10.1.2.3", "::1"},                      // proxies all the way: the first
           {"203.0.113.7, not-an-address", "0.0.0.0"},    // malformed: nothing believed
       }) {
    EXPECT_EQ(proxies.ClientOf(proxy, f.header).to_string(), f.client) << f.header;
  }

  for (const char* bad : {"example.org", "10.0.0.0/33", "::1/129", "127.0.0.1/", "1.2.3.4/x"}) {
    EXPECT_TRUE(TrustedProxies::Parse(bad).second) << bad;
  }
  EXPECT_TRUE(TrustedProxies::Parse("").first.Empty());
  EXPECT_EQ(ForwardedScheme("HTTPS", "http"), "https");
  EXPECT_EQ(ForwardedScheme("gopher", "http"), "http");
}

// What the server answers source (a loopback address of its own) for request.
std::string ExchangeFrom(const std::string& source, std::uint16_t port,
                         const std::string& request) {
  return RunFor([](std::string source, std::uint16_t port,
                   std::string request) -> asio::awaitable<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(source), 0});
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
    if (cec) co_return "connect: " + cec.message();
    co_await asio::async_write(s, asio::buffer(request), kUse);
    co_return co_await ReadAll(s);
  }(source, port, request));
}

TEST(Forwarded, OnlyTrustedProxiesSpeakForTheirClients) {
  Options o;
  o.tokens = {"a-token-of-enough-length-0123456789"};
  o.trusted_proxies = TrustedProxies::Parse("127.0.0.1").first;
  ThreadedServer server(o);
  LogCapture log;

  // Visitors: the access line names the client the proxy forwarded; anyone else's header is
  // ignored.
  const std::string visit =
      "GET / HTTP/1.1\r\nHost: nobody.localhost\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n";
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.public_port(), visit), HasSubstr("502"));
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("peer=203.0.113.7 "); })) << log.Text();
  EXPECT_THAT(ExchangeFrom("127.0.0.2", server.public_port(), visit), HasSubstr("502"));
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("peer=127.0.0.2:"); })) << log.Text();

  // Pairing through the proxy hands out the scheme and name the browser used.
  const std::string init =
      "POST /api/auth/device/init HTTP/1.1\r\nHost: localhost:18443\r\n"
      "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n"
      "Connection: close\r\nContent-Length: 0\r\n\r\n";
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.control_port(), init),
              HasSubstr("\"verification_uri\":\"https://localhost:18443/device\""));
  EXPECT_THAT(ExchangeFrom("127.0.0.2", server.control_port(), init),
              HasSubstr("\"verification_uri\":\"http://localhost:18443/device\""));

  // The loopback-only rules judge the client, not the proxy's own loopback connection.
  auto get = [](const std::string& path, const std::string& forwarded_for) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
           (forwarded_for.empty() ? "" : "X-Forwarded-For: " + forwarded_for + "\r\n") + "\r\n";
  };
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.control_port(), get("/metrics", "203.0.113.7")),
              HasSubstr("403 Forbidden"));
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.control_port(), get("/metrics", "")),
              HasSubstr("200 OK"));  // no proxy in between: an operator's own connection
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.control_port(), get("/metrics", "203.0.113.7, x")),
              HasSubstr("403 Forbidden"));
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.control_port(), get("/metrics", "127.0.0.1")),
              HasSubstr("200 OK"));
  const std::string remote_page =
      ExchangeFrom("127.0.0.1", server.control_port(), get("/device", "203.0.113.7"));
  EXPECT_THAT(remote_page, ::testing::Not(HasSubstr("form_token"))) << remote_page;
  EXPECT_THAT(ExchangeFrom("127.0.0.1", server.control_port(), get("/device", "127.0.0.1")),
              HasSubstr("form_token"));
}

}  // namespace
}  // namespace tunnel::server::testing
