#include "internal/agent/device/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/env.hpp"
#include "tests/support/http_answer.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::agent::device {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ClosedPort;
using testsupport::HttpReply;
using testsupport::HttpServer;
using Clock = std::chrono::steady_clock;

const auto kAlways = [](long) { return true; };

Clock::time_point In(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

// A client that ignores the environment's proxy variables unless a test names some.
HttpClientOptions Direct() {
  HttpClientOptions o;
  o.proxy = net::ProxyConfig::FromValues("", "", "", false);
  return o;
}

HttpClientOptions Via(const std::string& http_proxy, bool cgi = false) {
  HttpClientOptions o;
  o.proxy = net::ProxyConfig::FromValues(http_proxy, "", "", cgi);
  return o;
}

TEST(HttpClientTest, SendsJsonPostWithGzipAndReadsTheReply) {
  HttpServer server;
  server.Script("/api", {HttpReply::Json(R"({"ok":true})")});
  HttpClient client(Direct());

  HttpResult r = client.PostJson(server.Url("/api"), "", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(r.response) << r.err.Message();
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, R"({"ok":true})");
  EXPECT_FALSE(r.response->body_err);

  auto reqs = server.Requests("/api");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(reqs[0].Header("User-Agent").empty());
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(HttpClientTest, DecompressesGzipReplies) {
  HttpServer server;
  HttpReply reply =
      HttpReply::Json(R"({"status":"approved","token":")" + std::string(5000, 'z') + "\"}");
  reply.gzip = true;
  server.Script("/api", {reply});
  HttpClient client(Direct());
  HttpResult r = client.PostJson(server.Url("/api"), "{}", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(r.response) << r.err.Message();
  EXPECT_EQ(r.response->body, reply.body);
  EXPECT_FALSE(r.response->body_err);
}

TEST(HttpClientTest, RedirectsChangeMethodByStatus) {
  struct Case {
    int status;
    bool keeps_post;
  };
  for (Case c :
       {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
    SCOPED_TRACE(c.status);
    HttpServer server;
    // A relative Location is resolved against the URL that answered.
    server.Script("/start", {HttpReply::Redirect(c.status, "/next?x=1")});
    server.Script("/next", {HttpReply::Json(R"({"n":1})")});
    HttpClient client(Direct());
    HttpResult r = client.PostJson(server.Url("/start"), R"({"device_code":"d"})",
                                   In(std::chrono::seconds(20)), kAlways);
    ASSERT_TRUE(r.response) << r.err.Message();
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, R"({"n":1})");
    auto next = server.Requests("/next");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].target, "/next?x=1");
    if (c.keeps_post) {
      EXPECT_EQ(next[0].method, "POST");
      EXPECT_EQ(next[0].body, R"({"device_code":"d"})");
    } else {
      EXPECT_EQ(next[0].method, "GET");
      EXPECT_EQ(next[0].body, "");
      EXPECT_FALSE(next[0].HasHeader("Content-Length"));
    }
  }
}

TEST(HttpClientTest, StopsAfterTenRequestsInARedirectChain) {
  HttpServer server;
  // /r0 -> /r1 -> ... ; /rN answers 200.
  auto chain = [&server](int redirects) {
    for (int i = 0; i < redirects; ++i) {
      server.Script("/r" + std::to_string(i),
                    {HttpReply::Redirect(302, "/r" + std::to_string(i + 1))});
    }
    server.Script("/r" + std::to_string(redirects), {HttpReply::Json("{}")});
  };
  HttpClient client(Direct());

  chain(9);
  HttpResult ok = client.PostJson(server.Url("/r0"), "", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(ok.response) << ok.err.Message();
  EXPECT_EQ(ok.response->status, 200);

  chain(10);
  HttpResult r = client.PostJson(server.Url("/r0"), "", In(std::chrono::seconds(20)), kAlways);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.err.Message(), "Post \"/r10\": stopped after 10 redirects");
}

TEST(HttpClientTest, RedirectWithoutLocationIsTheResponse) {
  HttpServer server;
  HttpReply reply;
  reply.status = 302;
  server.Script("/api", {reply});
  HttpClient client(Direct());
  HttpResult r = client.PostJson(server.Url("/api"), "", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(r.response) << r.err.Message();
  EXPECT_EQ(r.response->status, 302);
}

TEST(HttpClientTest, FailuresWithoutResponseNameMethodAndUrl) {
  ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/api";
  HttpClient client(Direct());
  HttpResult r = client.PostJson(url, "", In(std::chrono::seconds(20)), kAlways);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.err.Message(), StartsWith("Post \"" + url + "\": "));

  HttpResult bad = client.PostJson("ftp://127.0.0.1/x", "", In(std::chrono::seconds(5)), kAlways);
  EXPECT_EQ(bad.err.Message(), "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // A password in the URL stays out of the message.
  HttpResult secret =
      client.PostJson("http://user:hunter2@127.0.0.1:" + std::to_string(closed.Port()) + "/api", "",
                      In(std::chrono::seconds(20)), kAlways);
  EXPECT_THAT(secret.err.Message(), HasSubstr("user:***@127.0.0.1"));
  EXPECT_THAT(secret.err.Message(), testing::Not(HasSubstr("hunter2")));
}

TEST(HttpClientTest, ConnectionClosedWithoutAnswerIsNoResponse) {
  HttpServer server;
  server.Script("/api", {HttpReply::Close()});
  HttpClient client(Direct());
  HttpResult r = client.PostJson(server.Url("/api"), "{}", In(std::chrono::seconds(20)), kAlways);
  EXPECT_FALSE(r.response);
  // Sent once: a request the server has read is never repeated behind the caller's back.
  EXPECT_EQ(server.Requests("/api").size(), 1u);
}

TEST(HttpClientTest, DeadlineEndsARequestThatGetsNoAnswer) {
  HttpServer server;
  server.Script("/api", {HttpReply::Hang()});
  HttpClient client(Direct());
  HttpResult r =
      client.PostJson(server.Url("/api"), "{}", In(std::chrono::milliseconds(300)), kAlways);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(
      r.err.Message(),
      testing::MatchesRegex(testsupport::RegexQuote("Post \"" + server.Url("/api") + "\": ") +
                            testsupport::kCurlTimedOut));
}

TEST(HttpClientTest, BodyHandling) {
  HttpServer server;
  // The first value is complete; the rest of the promised body never comes.
  server.Script("/first", {HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
                                          R"({"a":1})",
                                          /*hold_open=*/true)});
  // Cut off inside the value.
  server.Script("/cut", {HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":")});
  // Far more than any reply needs, never ending its first value.
  server.Script("/huge", {HttpReply::Json("[\"" + std::string(5 << 20, 'x') + "\"]")});
  // Not wanted at all.
  server.Script("/skip", {HttpReply::Json("{\"a\":1}", 500)});
  HttpClient client(Direct());

  HttpResult first =
      client.PostJson(server.Url("/first"), "", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(first.response) << first.err.Message();
  EXPECT_EQ(first.response->body, R"({"a":1})");
  EXPECT_FALSE(first.response->body_err);

  HttpResult cut = client.PostJson(server.Url("/cut"), "", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(cut.response) << cut.err.Message();
  EXPECT_EQ(cut.response->body, "{\"a\":");
  EXPECT_TRUE(cut.response->body_err);

  HttpResult huge = client.PostJson(server.Url("/huge"), "", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(huge.response) << huge.err.Message();
  EXPECT_LE(huge.response->body.size(), HttpClientOptions{}.max_body);
  EXPECT_THAT(huge.response->body_err.Message(), HasSubstr("larger than"));

  HttpResult skip = client.PostJson(server.Url("/skip"), "", In(std::chrono::seconds(20)),
                                    [](long status) { return status == 200; });
  ASSERT_TRUE(skip.response) << skip.err.Message();
  EXPECT_EQ(skip.response->status, 500);
  EXPECT_EQ(skip.response->body, "");
}

// The test server doubles as a plain HTTP proxy: requests reach it in absolute form.
TEST(HttpClientTest, PlainRequestsGoThroughTheHttpProxy) {
  HttpServer proxy;
  proxy.Script("/api", {HttpReply::Json("{}")});
  HttpClient client(Via(proxy.Url()));
  HttpResult r =
      client.PostJson("http://pairing.test/api", "{}", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(r.response) << r.err.Message();
  auto reqs = proxy.Requests("/api");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://pairing.test/api");
  EXPECT_EQ(reqs[0].Header("Host"), "pairing.test");
}

TEST(HttpClientTest, ProxyIsChosenAgainForEveryRedirectHop) {
  HttpServer proxy;
  HttpServer direct;
  // Proxied host -> loopback (which never uses a proxy) -> proxied host again.
  proxy.Script("/a", {HttpReply::Redirect(307, direct.Url("/b"))});
  direct.Script("/b", {HttpReply::Redirect(307, "http://pairing.test/c")});
  proxy.Script("/c", {HttpReply::Json("{}")});
  HttpClient client(Via(proxy.Url()));
  HttpResult r =
      client.PostJson("http://pairing.test/a", "body", In(std::chrono::seconds(20)), kAlways);
  ASSERT_TRUE(r.response) << r.err.Message();
  EXPECT_EQ(r.response->status, 200);
  ASSERT_EQ(direct.Requests("/b").size(), 1u);
  EXPECT_EQ(direct.Requests("/b")[0].target, "/b");
  ASSERT_EQ(proxy.Requests("/c").size(), 1u);
  EXPECT_EQ(proxy.Requests("/c")[0].target, "http://pairing.test/c");
  EXPECT_EQ(proxy.Requests("/c")[0].body, "body");
}

TEST(HttpClientTest, ProxyRefusedInCgiEnvironment) {
  HttpServer proxy;
  HttpClient client(Via(proxy.Url(), /*cgi=*/true));
  HttpResult r =
      client.PostJson("http://pairing.test/api", "{}", In(std::chrono::seconds(20)), kAlways);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.err.Message(),
            "Post \"http://pairing.test/api\": refusing to use HTTP_PROXY value in CGI "
            "environment");
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(HttpClientTest, ProxyFromTheEnvironmentAndLibcurlsOwnVariablesIgnored) {
  HttpServer proxy;
  proxy.Script("/api", {HttpReply::Json("{}")});
  HttpServer target;
  target.Script("/api", {HttpReply::Json("{}")});
  {
    // Upper case wins over lower case; libcurl would take lower case http_proxy first.
    testsupport::ScopedEnv upper("HTTP_PROXY", proxy.Url());
    testsupport::ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
    testsupport::ScopedEnv none("NO_PROXY", std::nullopt);
    testsupport::ScopedEnv none2("no_proxy", std::nullopt);
    testsupport::ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
    HttpClient client;
    HttpResult r =
        client.PostJson("http://pairing.test/api", "{}", In(std::chrono::seconds(20)), kAlways);
    ASSERT_TRUE(r.response) << r.err.Message();
    EXPECT_EQ(proxy.Requests("/api").size(), 1u);
  }
  {
    // libcurl's ALL_PROXY is not one of ours: a loopback target goes direct.
    testsupport::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
    HttpClient client(Direct());
    HttpResult r = client.PostJson(target.Url("/api"), "{}", In(std::chrono::seconds(20)), kAlways);
    ASSERT_TRUE(r.response) << r.err.Message();
    EXPECT_EQ(target.Requests("/api").size(), 1u);
  }
}

TEST(HttpClientTest, TlsWithTheSystemTrustStore) {
  testsupport::TestCa ca({"127.0.0.1"});
  HttpServer server(HttpServer::Tls{ca.Server().cert_pem, ca.Server().key_pem});
  server.Script("/api", {HttpReply::Json("{}")});
  {
    testsupport::ScopedEnv trust("SSL_CERT_FILE", ca.CaFile());
    HttpClient client(Direct());
    HttpResult r = client.PostJson(server.Url("/api"), "{}", In(std::chrono::seconds(20)), kAlways);
    ASSERT_TRUE(r.response) << r.err.Message();
    auto reqs = server.Requests("/api");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].tls);
    EXPECT_THAT(reqs[0].alpn_offered, testing::ElementsAre("h2", "http/1.1"));

    // The certificate is for 127.0.0.1, not for localhost.
    HttpResult wrong_name =
        client.PostJson("https://localhost:" + std::to_string(server.port()) + "/api", "{}",
                        In(std::chrono::seconds(20)), kAlways);
    EXPECT_FALSE(wrong_name.response);
  }
  // Without the test CA among the trusted roots the server is not believed.
  testsupport::ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
  HttpClient client(Direct());
  HttpResult untrusted =
      client.PostJson(server.Url("/api"), "{}", In(std::chrono::seconds(20)), kAlways);
  EXPECT_FALSE(untrusted.response);
  EXPECT_EQ(server.Requests("/api").size(), 1u);
}

TEST(HttpClientTest, TlsHandshakeHasItsOwnTimeLimit) {
  ClosedPort silent(/*listen_too=*/true);
  HttpClientOptions o = Direct();
  o.tls_handshake_timeout = std::chrono::milliseconds(500);
  HttpClient client(o);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/api";
  HttpResult r = client.PostJson(url, "{}", In(std::chrono::seconds(30)), kAlways);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.err.Message(), "Post \"" + url + "\": TLS handshake timeout");
}

TEST(RedactUrlTest, HidesOnlyThePassword) {
  EXPECT_EQ(RedactUrl("http://u:p@h/x"), "http://u:***@h/x");
  EXPECT_EQ(RedactUrl("http://u@h/x"), "http://u@h/x");
  EXPECT_EQ(RedactUrl("http://h/x@y"), "http://h/x@y");
  EXPECT_EQ(RedactUrl("https://h:8443"), "https://h:8443");
}

}  // namespace
}  // namespace tunnel::agent::device
