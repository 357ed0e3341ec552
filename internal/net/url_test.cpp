/*
 * Checks the URL splitting functions against tables of inputs and expected pieces, malformed ones
 * included. Each row compares the whole result, so a change to one delimiter rule also shows in
 * the neighbouring pieces. Or is used where a piece has a presence flag: scheme, userinfo and
 * password.
 */
#include "internal/net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tunnel::net {
namespace {

// A missing piece reads "-" so that "absent" and "present but empty" differ.
std::string Or(bool present, std::string_view piece) {
  return present ? std::string(piece) : "-";
}

struct SplitCase {
  const char* text;
  const char* scheme;
  const char* userinfo;
  const char* authority;
  const char* host;
  bool bracketed;
  const char* port;
  const char* rest;
  HostSyntax syntax;
};

TEST(SplitUrlTest, CutsThePiecesAsWritten) {
  const SplitCase cases[] = {
      {"wss://Host.Example:9443/base?q=1#f", "wss", "-", "Host.Example:9443", "Host.Example", false,
       "9443", "/base?q=1#f", HostSyntax::kOk},
      {"HTTP://h", "HTTP", "-", "h", "h", false, "", "", HostSyntax::kOk},
      {"h:8080", "-", "-", "h:8080", "h", false, "8080", "", HostSyntax::kOk},
      {"h:", "-", "-", "h:", "h", false, "", "", HostSyntax::kOk},
      {"://h", "", "-", "h", "h", false, "", "", HostSyntax::kOk},
      {"x://h?a=b://c", "x", "-", "h", "h", false, "", "?a=b://c", HostSyntax::kOk},
      // The authority's last '@' ends the userinfo; one behind the authority is the path's.
      {"http://u:p@ss@h:1/x@y", "http", "u:p@ss", "h:1", "h", false, "1", "/x@y", HostSyntax::kOk},
      {"http://@h", "http", "", "h", "h", false, "", "", HostSyntax::kOk},
      {"http://[::1]:3128/", "http", "-", "[::1]:3128", "::1", true, "3128", "/", HostSyntax::kOk},
      {"http://[fe80::1%25eth0]", "http", "-", "[fe80::1%25eth0]", "fe80::1%25eth0", true, "", "",
       HostSyntax::kOk},
      {"http://[::1]:", "http", "-", "[::1]:", "::1", true, "", "", HostSyntax::kOk},
      // A host outside brackets ends at the last ':'; whether it may hold one is the caller's.
      {"http://::1:80", "http", "-", "::1:80", "::1", false, "80", "", HostSyntax::kOk},
      {"http://[::1/x", "http", "-", "[::1", "", true, "", "/x", HostSyntax::kMissingBracket},
      {"http://[::1]x:1", "http", "-", "[::1]x:1", "", true, "", "", HostSyntax::kTextAfterBracket},
      {"", "-", "-", "", "", false, "", "", HostSyntax::kOk},
  };
  for (const SplitCase& c : cases) {
    // Names the input in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.text);
    const UrlParts p = SplitUrl(c.text);
    EXPECT_EQ(Or(p.has_scheme, p.scheme), c.scheme);
    EXPECT_EQ(Or(p.has_userinfo, p.userinfo), c.userinfo);
    EXPECT_EQ(p.authority, c.authority);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.bracketed, c.bracketed);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.host_syntax, c.syntax);
  }
}

// The row with two colons shows that the second stays in the password, and its "%40" that nothing
// is decoded.
TEST(SplitUrlTest, UserinfoSplitsAtTheFirstColon) {
  struct Case {
    const char* userinfo;
    const char* user;
    const char* password;  // "-": none
  };
  for (const Case& c : {Case{"alice", "alice", "-"}, Case{"alice:", "alice", ""},
                        Case{"alice:s%40cret:x", "alice", "s%40cret:x"}, Case{":p", "", "p"}}) {
    SCOPED_TRACE(c.userinfo);
    const Userinfo u = SplitUserinfo(c.userinfo);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(Or(u.has_password, u.password), c.password);
  }
}

// Length and value are limited separately: "00080" is five characters and gives 80, "000080" is
// refused for its length, and "65536" fits the length but fails the range.
TEST(SplitUrlTest, PortsAreOneToFiveDigitsUpTo65535) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"1", 1},
      {"65535", 65535},
      {"00080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"000080", std::nullopt},
      {"", std::nullopt},
      {"8o", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePort(text), want) << text;
}

}  // namespace
}  // namespace tunnel::net
