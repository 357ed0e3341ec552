#include "internal/net/proxy_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::net {
namespace {
namespace ip = boost::asio::ip;
using Status = ProxyV2::Status;

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(ProxyV2, RoundTripsEachFamily) {
  struct Case {
    const char* client;
    const char* local;
    const char* client_back;  // as the header carries it
    std::size_t size;
  };
  const Case cases[] = {
      {"203.0.113.7", "10.0.0.1", "203.0.113.7", 28},
      {"2001:db8::7", "2001:db8::1", "2001:db8::7", 52},
      // A dual-stack listener's view of an IPv4 client goes out as IPv4.
      {"::ffff:203.0.113.7", "::ffff:10.0.0.1", "203.0.113.7", 28},
      // Mixed families go out as IPv6.
      {"203.0.113.7", "2001:db8::1", "::ffff:203.0.113.7", 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const ip::tcp::endpoint client(ip::make_address(c.client), 40001);
    const ip::tcp::endpoint local(ip::make_address(c.local), 443);
    auto bytes = Bytes(ProxyV2Header(client, local) + "GET / HTTP/1.1\r\n");
    const ProxyV2 parsed = ParseProxyV2(bytes);
    ASSERT_EQ(parsed.status, Status::kOk);
    EXPECT_EQ(parsed.size, c.size);
    EXPECT_FALSE(parsed.local);
    EXPECT_EQ(parsed.client.address(), ip::make_address(c.client_back));
    EXPECT_EQ(parsed.client.port(), 40001);
    EXPECT_EQ(parsed.reached.port(), 443);
    // Every shorter prefix asks for more, never passes or fails.
    for (std::size_t n = 0; n < parsed.size; ++n) {
      EXPECT_EQ(ParseProxyV2(std::span(bytes).first(n)).status, Status::kNeedMore) << n;
    }
  }
}

TEST(ProxyV2, RefusesWhatIsNotAHeaderItTakes) {
  const std::string good =
      ProxyV2Header({ip::make_address("192.0.2.1"), 1}, {ip::make_address("192.0.2.2"), 2});
  auto with = [&](std::size_t at, char value) {
    std::string s = good;
    s[at] = value;
    return Bytes(s);
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"plain HTTP", Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"version 1 text", Bytes("PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n")},
      {"version 1 in the binary form", with(12, 0x11)},
      {"unknown command", with(12, 0x2F)},
      {"UDP", with(13, 0x12)},
      {"Unix sockets", with(13, 0x31)},
      {"addresses shorter than their family", with(15, 4)},
      {"a length beyond what is taken", with(14, 0x10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProxyV2(c.bytes).status, Status::kBad) << c.what;
  }
  // LOCAL: the relay's own connection, no addresses.
  auto local = with(12, 0x20);
  local[15] = 0;
  local.resize(kProxyV2FixedSize);
  const ProxyV2 parsed = ParseProxyV2(local);
  EXPECT_EQ(parsed.status, Status::kOk);
  EXPECT_TRUE(parsed.local);
}

}  // namespace
}  // namespace tunnel::net
