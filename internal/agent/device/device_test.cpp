/*
 * Drives the pairing flow end to end against a local HTTP server and checks three things: the
 * result, the exact console text and the requests the server recorded. A test scripts replies per
 * path, runs the flow with shortened times, then compares; the fixture collects the output in a
 * string instead of writing to the terminal. Tests that run the flow several times clear that
 * string between runs, because it only grows. The last two groups check the address mapping and
 * the terminal filter as plain functions, without a server.
 */
#include "internal/agent/device/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/http_answer.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::agent::device {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::HttpReply;
using testsupport::HttpRequestRecord;
using testsupport::HttpServer;

const std::string kInit = "/api/auth/device/init";
const std::string kPoll = "/api/auth/device/poll";
// The first three bytes are the UTF-8 form of U+2705, the check mark the flow prints.
const std::string kSuccess = "\n\xe2\x9c\x85 Device Successfully Paired!\n";

// Spells the block out independently of the code under test, so a change to the printed wording or
// to the rule of 60 dashes has to be made here as well.
std::string Instructions(const std::string& uri, const std::string& code) {
  const std::string rule(60, '-');
  return "\n" + rule + "\nDevice Pairing Required\n\n1. Go to: " + uri +
         "\n2. Enter this code: " + code + "\n" + rule + "\n\n";
}

// The device code is pasted in without JSON escaping, so pass only text that needs none. The test
// of escaping writes its own body.
std::string InitBody(std::int64_t interval, std::int64_t expires_in,
                     const std::string& device_code = "dev-1") {
  return R"({"device_code":")" + device_code +
         R"(","user_code":"ABCD-EFGH","verification_uri":"https://example.test/device",)"
         R"("interval":)" +
         std::to_string(interval) + R"(,"expires_in":)" + std::to_string(expires_in) + "}";
}

const std::string kPending = R"({"status":"pending","error":"authorization_pending"})";
const std::string kApproved = R"({"status":"approved","token":"tok-1"})";

// The flow against a real server, with one of the server's seconds shrunk to 20 ms.
class PairingTest : public testing::Test {
 protected:
  // At this scale an interval of 1 pauses for 20 ms, and an expires_in of 600 lasts 12 s, long
  // enough that tests about other things do not reach the deadline.
  static constexpr auto kSecond = 20ms;

  PairingOptions Options() {
    PairingOptions o;
    o.second = kSecond;
    o.init_limit = 5s;
    o.poll_grace = 300ms;
    // The callback captures this fixture, so the options must not be used after the test object is
    // gone.
    o.out = [this](std::string_view s) { out_ += s; };
    return o;
  }
  PairingResult Run() { return StartPairing(server_.Url(), Options()); }

  HttpServer server_;
  std::string out_;
};

// Each closed connection leaves a poll without a response, which prints one dot and polls again.
// Three of them before the approval give exactly the three dots expected between the instructions
// and the success line.
TEST_F(PairingTest, PairsAfterUnansweredPolls) {
  server_.Script(kInit, {HttpReply::Json(InitBody(1, 600))});
  server_.Script(kPoll, {HttpReply::Close(), HttpReply::Close(), HttpReply::Close(),
                         HttpReply::Json(kApproved)});

  PairingResult r = Run();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.token, "tok-1");
  EXPECT_EQ(out_, Instructions("https://example.test/device", "ABCD-EFGH") + "..." + kSuccess);

  auto init = server_.Requests(kInit);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].method, "POST");
  EXPECT_EQ(init[0].body, "");
  // An empty POST still has to announce its length.
  EXPECT_EQ(init[0].Header("Content-Length"), "0");
  EXPECT_EQ(init[0].Header("Content-Type"), "application/json");
  auto polls = server_.Requests(kPoll);
  ASSERT_EQ(polls.size(), 4u);  // one request per poll, none repeated
  for (const HttpRequestRecord& p : polls) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.body, R"({"device_code":"dev-1"})");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
  }
}

// The first nine replies must each lead to another poll, and the tenth ends the flow. They cover a
// wrong letter case in the status or error, an absent or empty token, a token of the wrong type,
// and bodies that are not JSON or are empty.
TEST_F(PairingTest, RepliesThatNeitherApproveNorExpireAreIgnored) {
  server_.Script(kInit, {HttpReply::Json(InitBody(1, 600))});
  server_.Script(
      kPoll,
      {
          HttpReply::Json(kPending, 400),
          HttpReply::Json(R"({"status":"Approved","token":"x"})"),
          HttpReply::Json(R"({"status":"APPROVED","token":"x"})"),
          HttpReply::Json(R"({"status":"approved"})"),
          HttpReply::Json(R"({"status":"approved","token":""})"),
          HttpReply::Json(R"({"error":"Expired_Token"})"),
          HttpReply::Json("<html><body>Bad gateway</body></html>", 502),
          HttpReply::Json("", 500),
          HttpReply::Json(R"({"status":"approved","token":5})"),
          // Approval wins over an expiry in the same reply.
          HttpReply::Json(R"({"status":"approved","token":"tok-2","error":"expired_token"})"),
      });
  PairingResult r = Run();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.token, "tok-2");
  // Ten requests for ten replies shows that none of the odd ones ended the flow early.
  EXPECT_EQ(server_.Requests(kPoll).size(), 10u);
  // Replies that were answered print nothing, however odd.
  EXPECT_EQ(out_, Instructions("https://example.test/device", "ABCD-EFGH") + kSuccess);
}

TEST_F(PairingTest, Failures) {
  struct Case {
    std::string name;
    std::vector<HttpReply> init;
    std::vector<HttpReply> poll;
    std::string want;  // the whole message, or its start when ending in "..."
    bool instructions;
  };
  // Marked as compressed and sent with status 400: the flow can report the expiry only if the body
  // is unpacked and read in spite of the error status.
  HttpReply gzipped_expiry = HttpReply::Json(R"({"error":"expired_token"})", 400);
  gzipped_expiry.gzip = true;
  // Transport errors quote the full request URL. The redirect case quotes only the path, which is
  // the redirect target as the server gave it.
  const std::string init_url = server_.Url(kInit);
  // An empty script makes the path answer 404. In the redirect case the init path points back at
  // itself until the client's limit of 10 stops it. In the last case the lifetime is 4 * 20 ms =
  // 80 ms with pauses of at least 20 ms, so at most four pending polls fit before the timeout.
  const std::vector<Case> cases = {
      {"status 201",
       {HttpReply::Json(InitBody(1, 600), 201)},
       {},
       "server returned 201 during pairing init",
       false},
      {"no such endpoint", {}, {}, "server returned 404 during pairing init", false},  // 404
      {"empty body", {HttpReply::Json("")}, {}, "failed to decode pairing response: EOF", false},
      {"interval as 5.0",
       {HttpReply::Json(R"({"device_code":"d","interval":5.0,"expires_in":60})")},
       {},
       "failed to decode pairing response: ...",
       false},
      {"interval as a string",
       {HttpReply::Json(R"({"interval":"5"})")},
       {},
       "failed to decode pairing response: ...",
       false},
      {"HTML page",
       {HttpReply::Json("<html></html>")},
       {},
       "failed to decode pairing response: invalid character '<' ...",
       false},
      {"body cut short",
       {HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"device_code\":")},
       {},
       "failed to decode pairing response: ...",
       false},
      {"connection closed",
       {HttpReply::Close()},
       {},
       "failed to init pairing: Post \"" + init_url + "\": ...",
       false},
      {"too many redirects",
       {HttpReply::Redirect(307, kInit)},
       {},
       "failed to init pairing: Post \"" + kInit + "\": stopped after 10 redirects",
       false},
      {"expired",
       {HttpReply::Json(InitBody(1, 600))},
       {HttpReply::Json(kPending, 400), gzipped_expiry},
       "code expired",
       true},
      {"timed out",
       {HttpReply::Json(InitBody(1, 4))},
       {HttpReply::Json(kPending)},
       "pairing timed out",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    server_.Script(kInit, c.init);
    server_.Script(kPoll, c.poll);
    PairingResult r = Run();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.token, "");
    // The three dots are only a marker: they are cut off, and the rest must match the start of the
    // message. This suits errors whose tail comes from the decoder or the transport.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(r.err.Message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(r.err.Message(), c.want);
    }
    // Init failures return before anything is printed, so the output must be empty exactly when
    // the case expects no instructions.
    EXPECT_EQ(out_.empty(), !c.instructions) << out_;
    if (c.instructions) {
      EXPECT_THAT(out_, StartsWith(Instructions("https://example.test/device", "ABCD-EFGH")));
    }
  }
}

// A missing expires_in stays at its default of 0, and -5 puts the deadline in the past, so all
// three bodies trip the check at the top of the loop. The instructions have already been printed
// by then.
TEST_F(PairingTest, NoLifetimeFailsAtOnceWithoutPolling) {
  const std::string bodies[] = {
      R"({"device_code":"d","user_code":"U","verification_uri":"V","interval":1})",
      R"({"device_code":"d","user_code":"U","verification_uri":"V","interval":1,"expires_in":0})",
      R"({"device_code":"d","user_code":"U","verification_uri":"V","interval":1,"expires_in":-5})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    out_.clear();
    server_.Script(kInit, {HttpReply::Json(body)});
    PairingResult r = Run();
    EXPECT_EQ(r.err.Message(), "pairing timed out");
    EXPECT_EQ(out_, Instructions("V", "U"));
  }
  // A null body is an empty record: empty instructions, then the same.
  out_.clear();
  server_.Script(kInit, {HttpReply::Json("null")});
  EXPECT_EQ(Run().err.Message(), "pairing timed out");
  EXPECT_EQ(out_, Instructions("", ""));
  EXPECT_TRUE(server_.Requests(kPoll).empty());
}

TEST_F(PairingTest, PausesForTheIntervalBeforeEachPoll) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> seen;
  auto record = [&](HttpReply reply) {
    // The reply is captured by copy because the parameter is gone once record returns. The mutex
    // and the list are locals of the test and outlive the handlers' use of them in each run.
    return [&, reply](const HttpRequestRecord&) {
      std::lock_guard lock(mu);
      seen.push_back(std::chrono::steady_clock::now());
      // Both paths share one list: the init request makes its size 1, the first poll 2 and gets
      // the pending reply, and the second poll 3 and gets the approval. This yields two gaps to
      // measure, one of them between init and the first poll.
      return seen.size() < 3 ? reply : HttpReply::Json(kApproved);
    };
  };
  struct Case {
    std::int64_t interval;
    std::int64_t want;  // in the server's seconds
  };
  // 0 (and, as a safe choice, a negative value) means the default of 5.
  for (Case c : {Case{0, 5}, Case{-1, 5}, Case{3, 3}}) {
    SCOPED_TRACE(c.interval);
    seen.clear();
    server_.Handle(kInit, record(HttpReply::Json(InitBody(c.interval, 600))));
    server_.Handle(kPoll, record(HttpReply::Json(kPending)));
    ASSERT_FALSE(Run().err);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
      // Only a lower bound is checked, so a slow machine cannot fail it. An interval of 0 must
      // leave at least 5 * 20 ms = 100 ms between requests, and 3 at least 60 ms.
      EXPECT_GE(seen[i] - seen[i - 1], c.want * kSecond);
    }
  }
}

// The deadline falls at 5 * 20 ms = 100 ms. The first poll starts after about 20 ms, hangs, and is
// cut off at 100 + 300 = 400 ms. It counts as unanswered and prints the single dot, and the next
// deadline check ends the flow.
TEST_F(PairingTest, PollWithoutAnswerCannotHoldTheFlowPastItsDeadline) {
  server_.Script(kInit, {HttpReply::Json(InitBody(1, 5))});
  server_.Script(kPoll, {HttpReply::Hang()});
  PairingResult r = Run();
  EXPECT_EQ(r.err.Message(), "pairing timed out");
  EXPECT_EQ(out_, Instructions("https://example.test/device", "ABCD-EFGH") + ".");
}

TEST_F(PairingTest, InitWithoutAnswerIsBounded) {
  server_.Script(kInit, {HttpReply::Hang()});
  PairingOptions o = Options();
  // Shorter than the fixture's 5 s, so the hanging request ends quickly.
  o.init_limit = 300ms;
  PairingResult r = StartPairing(server_.Url(), o);
  // The URL contains characters that are special in a regular expression, hence the quoting. Only
  // the timeout text after it is matched as a pattern.
  EXPECT_THAT(r.err.Message(),
              testing::MatchesRegex(testsupport::RegexQuote("failed to init pairing: Post \"" +
                                                            server_.Url(kInit) + "\": ") +
                                    testsupport::kCurlTimedOut));
  EXPECT_EQ(out_, "");
}

TEST_F(PairingTest, DeviceCodeIsEscapedInThePollBody) {
  // The init reply carries q"b\<LF& (escaped as JSON) and a raw invalid byte, which arrives as
  // U+FFFD.
  server_.Script(kInit, {HttpReply::Json("{\"device_code\":\"q\\\"b\\\\<\\n&\xff\",\"interval\":1,"
                                         "\"expires_in\":600}")});
  server_.Script(kPoll, {HttpReply::Json(kApproved)});
  ASSERT_FALSE(Run().err);
  auto polls = server_.Requests(kPoll);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, "{\"device_code\":\"q\\\"b\\\\\\u003c\\n\\u0026\xef\xbf\xbd\"}");
}

TEST_F(PairingTest, ServerTextCannotDriveTheTerminal) {
  server_.Script(kInit,
                 {HttpReply::Json(
                     R"({"device_code":"d","user_code":"\u001b[31mRED\u009b2J\u0007",)"
                     R"("verification_uri":"https://ex\u00e4mple.test/\u00fc\u007f","interval":1,)"
                     R"("expires_in":600})")});
  server_.Script(kPoll, {HttpReply::Json(kApproved)});
  ASSERT_FALSE(Run().err);
  const std::string fffd = "\xef\xbf\xbd";
  // ESC, U+009B, BEL and DEL each become one U+FFFD. The printable rest of a sequence, such as
  // [31m, stays as plain text, and the accented letters are kept.
  EXPECT_EQ(out_, Instructions("https://ex\xc3\xa4mple.test/\xc3\xbc" + fffd,
                               fffd + "[31mRED" + fffd + "2J" + fffd) +
                      kSuccess);
}

TEST_F(PairingTest, RequestsGoThroughTheProxyFromTheEnvironment) {
  HttpServer proxy;  // a plain HTTP proxy needs no CONNECT: it gets absolute-form requests
  proxy.Script(kInit, {HttpReply::Json(InitBody(1, 600))});
  proxy.Script(kPoll, {HttpReply::Json(kApproved)});
  testsupport::ScopedEnv http_proxy("HTTP_PROXY", proxy.Url());
  // NO_PROXY could exempt the host, and REQUEST_METHOD is a variable that CGI sets, so both are
  // cleared to keep the surrounding environment from changing the outcome.
  testsupport::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  testsupport::ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
  // The .test domain is reserved and has no public hosts, so success here means the requests
  // reached the proxy.
  PairingResult r = StartPairing("http://pairing.test", Options());
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(proxy.Requests(kInit).size(), 1u);
  EXPECT_EQ(proxy.Requests(kInit)[0].target, "http://pairing.test" + kInit);
  ASSERT_EQ(proxy.Requests(kPoll).size(), 1u);
  EXPECT_EQ(proxy.Requests(kPoll)[0].target, "http://pairing.test" + kPoll);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PairingTest, PairsOverTls) {
  testsupport::TestCa ca({"127.0.0.1"});
  HttpServer tls(HttpServer::Tls{ca.Server().cert_pem, ca.Server().key_pem});
  tls.Script(kInit, {HttpReply::Json(InitBody(1, 600))});
  tls.Script(kPoll, {HttpReply::Json(kApproved)});
  // The server's certificate comes from a CA made for this test, so the client is pointed at that
  // CA before the flow opens its first connection.
  testsupport::ScopedEnv trust("SSL_CERT_FILE", ca.CaFile());
  PairingResult r = StartPairing(tls.Url(), Options());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.token, "tok-1");
}

TEST(PairingBaseUrlTest, MapsServerAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://h:8001", "http://h:8001"},
      {"wss://h", "https://h"},
      {"wss://h/", "https://h/"},
      {"http://h:8001", "http://h:8001"},
      {"https://h", "https://h"},
      {"httpfoo", "httpfoo"},  // begins with "http": used as it is
      {"h:9000", "https://h:9000"},
      {"WSS://h", "https://WSS://h"},  // scheme match is case-sensitive, like the "http" test
      {"", "https://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PairingBaseUrl(in), want) << in;
}

TEST(TerminalSafeTest, ReplacesControlsOnly) {
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(TerminalSafe("ABCD-1234 ok"), "ABCD-1234 ok");
  // Characters of two, three and four bytes pass through unchanged.
  EXPECT_EQ(TerminalSafe("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"),
            "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  // The explicit length of 6 keeps the embedded zero byte, which would otherwise end the string
  // after the first letter.
  EXPECT_EQ(TerminalSafe(std::string("a\x00\x1b\t\n\x7f", 6)),
            "a" + fffd + fffd + fffd + fffd + fffd);
  // U+0080, U+009B and U+009F lie in the C1 range and are replaced; U+00A0 is the first code point
  // past it and stays.
  EXPECT_EQ(TerminalSafe("\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0"), fffd + fffd + fffd + "\xc2\xa0");
  EXPECT_EQ(TerminalSafe("\x9b"
                         "x\xff"),
            fffd + "x" + fffd);  // lone bytes
}

}  // namespace
}  // namespace tunnel::agent::device
