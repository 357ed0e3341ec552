#include "internal/net/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/env.hpp"

namespace tunnel::net {
namespace {

struct RouteCase {
  const char* no_proxy;
  const char* host;
  std::uint16_t port;
  bool direct;
};

TEST(ProxyConfigTest, NoProxyAndLoopbackRules) {
  const RouteCase cases[] = {
      // Never through a proxy: localhost and loopback, whatever NO_PROXY says.
      {"", "localhost", 80, true},
      {"", "LOCALHOST", 80, true},
      {"", "127.0.0.1", 80, true},
      {"", "127.8.9.10", 80, true},
      {"", "::1", 80, true},
      {"", "[::1]", 80, true},
      {"", "::ffff:127.0.0.1", 80, true},
      {"", "example.com", 80, false},
      {"", "128.0.0.1", 80, false},
      // "*" covers everything.
      {"*", "example.com", 80, true},
      {" foo.org , * ", "example.com", 80, true},
      // A name covers itself and its subdomains, case-insensitively, but not look-alikes.
      {"example.com", "example.com", 80, true},
      {"example.com", "API.Example.COM", 80, true},
      {"Example.COM", "a.b.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil.net", 80, false},
      {"*.example.com", "a.example.com", 80, true},
      // A leading dot: subdomains only.
      {".example.com", "a.example.com", 80, true},
      {".example.com", "example.com", 80, false},
      // With a port, only that port.
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.1.2.3:443", "10.1.2.3", 443, true},
      {"10.1.2.3:443", "10.1.2.3", 80, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      // IP addresses and ranges.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.0.0.0/8", "10.200.1.1", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.4.0/22", "192.168.7.255", 80, true},
      {"192.168.4.0/22", "192.168.8.0", 80, false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", 80, true},
      {"2001:db8::/32", "2001:db8:ffff::5", 80, true},
      {"2001:db8::/32", "2001:db9::5", 80, false},
      {"2001:db8::1", "2001:db8:0:0::1", 80, true},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      // A range does not cover names, and malformed entries are ignored without harm.
      {"10.0.0.0/8", "ten.example", 80, false},
      {"10.0.0.0/33,:80,example.com:0,example.com:x,,", "10.0.0.1", 80, false},
      {"10.0.0.0/33,:80,example.com:0,example.com:x,,", "example.com", 80, false},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string("NO_PROXY=") + c.no_proxy + " host=" + c.host + ":" +
                 std::to_string(c.port));
    auto cfg = ProxyConfig::FromValues("http://proxy.test:3128", "http://proxy.test:3128",
                                       c.no_proxy, false);
    EXPECT_EQ(cfg.Bypasses(c.host, c.port), c.direct);
    for (bool secure : {false, true}) {
      ProxyChoice choice = cfg.ForRequest(secure, c.host, c.port);
      EXPECT_FALSE(choice.err) << choice.err.Message();
      EXPECT_EQ(!choice.proxy.has_value(), c.direct);
    }
  }
}

TEST(ProxyConfigTest, SchemeSelectsVariableAndCgiRefusesPlainProxy) {
  auto both = ProxyConfig::FromValues("plain.proxy:1", "secure.proxy:2", "", false);
  EXPECT_EQ(both.ForRequest(false, "example.com", 80).proxy->host, "plain.proxy");
  EXPECT_EQ(both.ForRequest(true, "example.com", 443).proxy->host, "secure.proxy");

  // An unset variable means direct for that scheme only.
  auto only_http = ProxyConfig::FromValues("plain.proxy:1", "", "", false);
  EXPECT_FALSE(only_http.ForRequest(true, "example.com", 443).proxy);
  EXPECT_TRUE(only_http.ForRequest(false, "example.com", 80).proxy);

  auto cgi = ProxyConfig::FromValues("plain.proxy:1", "secure.proxy:2", "", true);
  ProxyChoice plain = cgi.ForRequest(false, "example.com", 80);
  EXPECT_FALSE(plain.proxy);
  EXPECT_EQ(plain.err.Message(), "refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_TRUE(cgi.ForRequest(true, "example.com", 443).proxy);
  // Loopback stays direct, with no refusal, since no proxy would be used anyway.
  EXPECT_FALSE(cgi.ForRequest(false, "127.0.0.1", 80).err);
  // Nothing to refuse without HTTP_PROXY.
  EXPECT_FALSE(ProxyConfig::FromValues("", "", "", true).ForRequest(false, "example.com", 80).err);
}

struct ParseCase {
  const char* value;
  const char* display;  // nullptr: must fail
  const char* user;
  const char* password;
};

TEST(ProxyUrlTest, ParsesValues) {
  const ParseCase cases[] = {
      {"proxy.test:3128", "http://proxy.test:3128", nullptr, nullptr},
      {"proxy.test", "http://proxy.test:80", nullptr, nullptr},
      {"http://Proxy.Test:8080/", "http://proxy.test:8080", nullptr, nullptr},
      {"HTTPS://proxy.test", "https://proxy.test:443", nullptr, nullptr},
      {"http://[::1]:3128", "http://[::1]:3128", nullptr, nullptr},
      {"http://10.0.0.1", "http://10.0.0.1:80", nullptr, nullptr},
      {"http://alice:s%40cret:x@proxy.test:3128", "http://proxy.test:3128", "alice", "s@cret:x"},
      {"bob@proxy.test:1", "http://proxy.test:1", "bob", ""},
      {"socks5://proxy.test:1080", nullptr, nullptr, nullptr},
      {"http://proxy.test:99999", nullptr, nullptr, nullptr},
      {"http://proxy.test:abc", nullptr, nullptr, nullptr},
      {"http://:3128", nullptr, nullptr, nullptr},
      {"http://", nullptr, nullptr, nullptr},
      {"http://[::1", nullptr, nullptr, nullptr},
      {"http://pro xy:1", nullptr, nullptr, nullptr},
      {"http://u:%zz@proxy.test", nullptr, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyUrl url;
    base::Error err = ParseProxyUrl(c.value, url);
    if (c.display == nullptr) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(url.Display(), c.display);
    EXPECT_EQ(url.has_credentials, c.user != nullptr);
    if (c.user != nullptr) {
      EXPECT_EQ(url.username, c.user);
      EXPECT_EQ(url.password, c.password);
    }
  }
}

TEST(ProxyUrlTest, CredentialsStayOutOfDisplayAndErrors) {
  ProxyUrl url;
  ASSERT_FALSE(ParseProxyUrl("http://Aladdin:open%20sesame@proxy.test:3128", url));
  EXPECT_EQ(url.BasicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(url.Display().find("Aladdin"), std::string::npos);

  ProxyUrl bad;
  base::Error err = ParseProxyUrl("http://Aladdin:sesame@proxy.test:notaport", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("sesame"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("Aladdin"), std::string::npos) << err.Message();

  ProxyUrl plain;
  ASSERT_FALSE(ParseProxyUrl("proxy.test:1", plain));
  EXPECT_EQ(plain.BasicAuthorization(), "");
}

// Each variable is set (or unset) for one block and restored afterwards.
using testsupport::ScopedEnv;

TEST(ProxyConfigTest, ReadsUpperCaseFirstThenLowerCase) {
  {
    ScopedEnv http_upper("HTTP_PROXY", "upper.proxy:1");
    ScopedEnv http_lower("http_proxy", "lower.proxy:1");
    ScopedEnv https_upper("HTTPS_PROXY", "");
    ScopedEnv https_lower("https_proxy", "lower.secure:2");
    ScopedEnv no_upper("NO_PROXY", std::nullopt);
    ScopedEnv no_lower("no_proxy", "skip.test");
    ScopedEnv method("REQUEST_METHOD", std::nullopt);
    auto cfg = ProxyConfig::FromEnvironment();
    EXPECT_EQ(cfg.ForRequest(false, "example.com", 80).proxy->host, "upper.proxy");
    EXPECT_EQ(cfg.ForRequest(true, "example.com", 443).proxy->host, "lower.secure");
    EXPECT_FALSE(cfg.ForRequest(true, "skip.test", 443).proxy);
  }
  {
    ScopedEnv http_upper("HTTP_PROXY", "upper.proxy:1");
    ScopedEnv https_upper("HTTPS_PROXY", std::nullopt);
    ScopedEnv https_lower("https_proxy", std::nullopt);
    ScopedEnv no_upper("NO_PROXY", "");
    ScopedEnv no_lower("no_proxy", "");
    ScopedEnv method("REQUEST_METHOD", "GET");
    auto cfg = ProxyConfig::FromEnvironment();
    EXPECT_TRUE(cfg.ForRequest(false, "example.com", 80).err);
    EXPECT_FALSE(cfg.ForRequest(true, "example.com", 443).proxy);
  }
}

}  // namespace
}  // namespace tunnel::net
