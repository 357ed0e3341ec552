// Reading a visitor's request head as HTTP/1.1 asks of a server, the keys per-address limits
// count sources under, and the table of connections in their opening phase.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "internal/server/admission/limits.hpp"
#include "internal/server/http/head.hpp"
#include "internal/server/http/subdomain.hpp"

namespace tunnel::server {
namespace {

TEST(Head, StrictWhereHttpSaysRefuse) {
  struct Case {
    std::string name, head, error, host;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: app.localhost\r\nAccept: */*\r\n\r\n", "",
       "app.localhost"},
      {"no host", "GET / HTTP/1.0\r\n\r\n", "", ""},
      {"value whitespace trimmed", "GET / HTTP/1.1\r\nhOsT:\t app.localhost \r\n\r\n", "",
       "app.localhost"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : b.localhost\r\n\r\n",
       "malformed header name", ""},
      {"obs-fold", "GET / HTTP/1.1\r\nX-A: 1\r\n Host: b.localhost\r\n\r\n", "folded header line",
       ""},
      {"bare LF inside", "GET / HTTP/1.1\r\nX-A: 1\nHost: b.localhost\r\n\r\n",
       "line not ended by CRLF", ""},
      {"bare CR inside", "GET / HTTP/1.1\r\nX-A: 1\rHost: b.localhost\r\n\r\n",
       "stray CR in a line", ""},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n",
       "more than one Host header", ""},
      {"no colon", "GET / HTTP/1.1\r\nHost b.localhost\r\n\r\n", "malformed header line", ""},
      {"bad request line", " GET / HTTP/1.1\r\nHost: a.localhost\r\n\r\n", "malformed request line",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadFields f = ParseHead(c.head);
    EXPECT_EQ(f.ok, c.error.empty());
    EXPECT_EQ(f.error, c.error);
    if (f.ok) EXPECT_EQ(f.Host(), c.host);
  }
}

// A proxy that appends its own line after the client's: both lines are one list, in order.
TEST(Head, ListFieldLinesAreOneList) {
  HeadFields f = ParseHead(
      "GET / HTTP/1.1\r\nHost: a.localhost\r\nX-Forwarded-For: 127.0.0.1\r\n"
      "x-forwarded-for: 203.0.113.7, 10.0.0.1\r\n\r\n");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.List("x-forwarded-for"), "127.0.0.1, 203.0.113.7, 10.0.0.1");
  EXPECT_EQ(f.Count("x-forwarded-for"), 2u);
  EXPECT_EQ(f.List("via"), "");
}

TEST(SourceKeys, IPv6CountsByItsSlash64) {
  struct Case {
    std::string addr, key;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:eeee:dddd:1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceKey(boost::asio::ip::make_address(c.addr)), c.key) << c.addr;
  }
}

// A full table admits the newcomer and cuts the oldest place of the source holding the most;
// the cut runs on the place's loop and never once the place was released there.
TEST(OpeningTable, FullTableShedsTheHeaviestSourcesOldest) {
  boost::asio::io_context ctx;
  OpeningTable table;
  table.SetTotalCap(4);
  std::vector<std::string> cut;
  auto enter = [&](const std::string& source, const std::string& name,
                   std::size_t* shed = nullptr) {
    return table.Enter(
        source, 3, ctx.get_executor(), [&cut, name] { cut.push_back(name); }, shed);
  };
  auto a1 = enter("a", "a1");
  auto b1 = enter("b", "b1");
  auto a2 = enter("a", "a2");
  auto a3 = enter("a", "a3");
  EXPECT_FALSE(enter("a", "a4")) << "a holds its share of 3";
  std::size_t shed = 0;
  auto c1 = enter("c", "c1", &shed);
  ASSERT_TRUE(c1);
  EXPECT_EQ(shed, 1u);
  EXPECT_EQ(table.Count(), 4u);
  EXPECT_EQ(table.CountOf("a"), 2u);
  ctx.run();
  EXPECT_EQ(cut, std::vector<std::string>{"a1"});
  EXPECT_TRUE(a1.Shed());
  EXPECT_FALSE(a2.Shed());

  // A place released before its cut runs is left alone.
  auto d1 = enter("d", "d1");  // sheds a2: a still holds the most
  a2.Release();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(cut, std::vector<std::string>{"a1"});
  EXPECT_FALSE(a2.Shed());
  EXPECT_EQ(table.Count(), 4u);
}

}  // namespace
}  // namespace tunnel::server
