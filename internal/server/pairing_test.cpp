// Device pairing against the server: the agent's own pairing client approved by a person through
// the HTML form, the JSON answers step by step, the device's details shown before a decision,
// denial, expiry, escaping of what the page echoes, posts that did not come from the server's own
// forms, and the bounds on codes per source address.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <future>
#include <regex>
#include <string>

#include "internal/agent/device/device.hpp"
#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

namespace json = boost::json;
using namespace testing;

constexpr char kForm[] = "Content-Type: application/x-www-form-urlencoded\r\n";

Options PairingOnly(PairingSettings settings = {}) {
  Options o;
  o.pairing = settings;
  return o;
}

// Pairing's answer to one request, without a server around it.
bool HandleNow(Pairing& pairing, const Pairing::Request& req, const Pairing::Arrival& arrival,
               Pairing::Response* resp, std::string_view* refusal = nullptr) {
  asio::io_context ctx;
  return testsupport::RunCo(ctx, pairing.Handle(req, arrival, resp, refusal));
}

json::object JsonOf(const HttpAnswer& a) {
  boost::system::error_code ec;
  json::value v = json::parse(a.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << a.body;
    return {};
  }
  return v.as_object();
}

std::string Text(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

HttpAnswer Poll(std::uint16_t port, const std::string& device_code) {
  json::object body;
  body["device_code"] = device_code;
  return Request(port, "POST", "/api/auth/device/poll", json::serialize(body),
                 "Content-Type: application/json\r\n");
}

// One request from a client bound to a source address of its own (127.0.0.2, ...), with the
// Host header given (the connection always goes to 127.0.0.1).
HttpAnswer Send(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& host, const std::string& headers = "",
                const std::string& body = "", const std::string& source = "127.0.0.1") {
  std::string req = method + " " + target + " HTTP/1.1\r\n" +
                    (host.empty() ? "" : "Host: " + host + "\r\n") + "Connection: close\r\n" +
                    headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return ParseAnswer(RunFor(
      [](std::string source, std::uint16_t port, std::string req) -> asio::awaitable<std::string> {
        tcp::socket s(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        s.open(tcp::v4(), ec);
        if (!ec) s.bind({asio::ip::make_address(source), 0}, ec);
        if (ec) co_return "bind: " + ec.message();
        auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
        if (cec) co_return "connect: " + cec.message();
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(req), kUse);
        if (wec) co_return "write: " + wec.message();
        co_return co_await ReadAll(s);
      }(source, port, req)));
}

// The hidden value of the form on a page (the code entry form or a device's details), "" when
// there is none.
std::string FormToken(const HttpAnswer& page) {
  static const std::regex token(
      "<input type=\"hidden\" name=\"form_token\" value=\"([0-9a-f]+)\">");
  std::smatch m;
  return std::regex_search(page.body, m, token) ? std::string(m[1]) : "";
}

// A person's browser on the verification page: it loads the page at the address in its address
// bar (host), and posts the forms back with the headers a browser adds to a same-origin post.
// Typing a code shows the device's details; a button there approves or denies it.
struct Browser {
  std::uint16_t port;
  std::string host = "127.0.0.1:" + std::to_string(port);

  HttpAnswer Load() const { return Send(port, "GET", "/device", host); }
  std::string SameOrigin() const {
    return "Origin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n" + kForm;
  }
  HttpAnswer Post(const std::string& token, const std::string& typed) const {
    return Send(port, "POST", "/device", host, SameOrigin(),
                "form_token=" + token + "&user_code=" + typed);
  }
  // The page after typing the code into a freshly loaded form.
  HttpAnswer Details(const std::string& typed) const {
    HttpAnswer page = Load();
    EXPECT_EQ(page.status, 200) << page.body;
    return Post(FormToken(page), typed);
  }
  // A click on the details page's button ("approve" or "deny").
  HttpAnswer Decide(const HttpAnswer& details, const std::string& decision) const {
    return Send(port, "POST", "/device", host, SameOrigin(),
                "form_token=" + FormToken(details) + "&decision=" + decision);
  }
  // Both steps; a code that shows no details page (unknown, say) answers with the first.
  HttpAnswer Approve(const std::string& typed) const { return Both(typed, "approve"); }
  HttpAnswer Deny(const std::string& typed) const { return Both(typed, "deny"); }

 private:
  HttpAnswer Both(const std::string& typed, const std::string& decision) const {
    HttpAnswer details = Details(typed);
    if (details.status != 200 || FormToken(details).empty()) return details;
    return Decide(details, decision);
  }
};

HttpAnswer Approve(std::uint16_t port, const std::string& typed) {
  return Browser{port}.Approve(typed);
}

json::object Init(std::uint16_t port, const std::string& source = "127.0.0.1") {
  HttpAnswer a = Send(port, "POST", "/api/auth/device/init", "127.0.0.1", "", "", source);
  EXPECT_EQ(a.status, 200) << a.head << a.body;
  return JsonOf(a);
}

bool Pending(std::uint16_t port, const json::object& code) {
  return Text(JsonOf(Poll(port, Text(code, "device_code"))), "error") == "authorization_pending";
}

std::string LowerWithDash(const std::string& code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
  }
  return out;
}

std::string ControlUrl(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/_control";
}

asio::awaitable<void> Quiet(tcp::socket s) {
  co_await ReadAll(s);
}

// The whole flow as a user lives it: the agent prints a code, the person opens the page, types
// the code in whatever case and approves; the agent receives a token that opens a tunnel, the
// code is spent, and the token is in no log line.
TEST(Pairing, AgentPairsThroughTheVerificationPage) {
  LogCapture log;
  ThreadedServer server(PairingOnly());
  const std::uint16_t port = server.control_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::mutex mu;
  std::string console;
  agent::device::PairingOptions po;
  po.second = 25ms;  // polls every 50 ms instead of 2 s
  po.out = [&](std::string_view s) {
    std::lock_guard lock(mu);
    console.append(s);
  };
  auto console_text = [&] {
    std::lock_guard lock(mu);
    return console;
  };
  auto pairing =
      std::async(std::launch::async, [&] { return agent::device::StartPairing(base, po); });

  std::smatch m;
  std::string text;  // m points into it
  static const std::regex shown("1\\. Go to: (\\S+)\n2\\. Enter this code: ([A-Z]+)\n");
  ASSERT_TRUE(WaitUntil([&] {
    text = console_text();
    return std::regex_search(text, m, shown);
  }));
  const std::string uri = m[1], code = m[2];
  EXPECT_EQ(uri, base + "/device");
  EXPECT_EQ(code.size(), 8u);

  HttpAnswer page = Request(port, "GET", "/device");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/device\">"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"user_code\""), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_NE(page.Header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  // Polls before the approval change nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pairing.wait_for(0s), std::future_status::timeout);

  HttpAnswer approved = Approve(port, LowerWithDash(code));
  EXPECT_EQ(approved.status, 200);
  EXPECT_NE(approved.body.find("Device approved"), std::string::npos);

  ASSERT_EQ(pairing.wait_for(10s), std::future_status::ready);
  agent::device::PairingResult result = pairing.get();
  ASSERT_FALSE(result.err) << result.err.Message();
  EXPECT_TRUE(std::regex_match(result.token, std::regex("[0-9a-f]{64}"))) << result.token;
  EXPECT_NE(console_text().find("\xE2\x9C\x85 Device Successfully Paired!\n"), std::string::npos);

  Service quiet(Quiet);
  TestAgent agent(ControlUrl(port), "paired", result.token, quiet.Addr());
  base::Error err = agent.Connect();
  EXPECT_FALSE(err) << err.Message();

  EXPECT_EQ(Approve(port, code).status, 400);  // spent
  EXPECT_EQ(log.Text().find(result.token), std::string::npos) << log.Text();
}

TEST(Pairing, AnswersStepByStep) {
  ThreadedServer server(PairingOnly());
  const std::uint16_t port = server.control_port();

  HttpAnswer init = Request(port, "POST", "/api/auth/device/init");
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.Header("Content-Type"), "application/json");
  EXPECT_EQ(init.Header("Cache-Control"), "no-store");
  json::object o = JsonOf(init);
  const std::string device = Text(o, "device_code"), user = Text(o, "user_code");
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{64}"))) << device;
  EXPECT_TRUE(std::regex_match(user, std::regex("[A-Z]{8}"))) << user;
  EXPECT_EQ(Text(o, "verification_uri"), "http://127.0.0.1:" + std::to_string(port) + "/device");
  EXPECT_EQ(o["interval"], json::value(2));
  EXPECT_EQ(o["expires_in"], json::value(600));
  // Every init makes new codes.
  json::object again = JsonOf(Request(port, "POST", "/api/auth/device/init"));
  EXPECT_NE(Text(again, "device_code"), device);
  EXPECT_NE(Text(again, "user_code"), user);

  HttpAnswer pending = Poll(port, device);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(Text(JsonOf(pending), "error"), "authorization_pending");
  EXPECT_EQ(Text(JsonOf(Poll(port, std::string(64, '0'))), "error"), "expired_token");
  HttpAnswer malformed = Request(port, "POST", "/api/auth/device/poll", "{\"device\":", "");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(Text(JsonOf(malformed), "error"), "invalid_request");
  EXPECT_EQ(Request(port, "GET", "/api/auth/device/init").status, 405);
  EXPECT_EQ(Request(port, "GET", "/elsewhere").status, 404);

  EXPECT_EQ(Approve(port, "ZZZZZZZZ").status, user == "ZZZZZZZZ" ? 200 : 400);
  EXPECT_EQ(Approve(port, user).status, 200);
  HttpAnswer done = Poll(port, device);
  EXPECT_EQ(done.status, 200);
  json::object d = JsonOf(done);
  EXPECT_EQ(Text(d, "status"), "approved");
  const std::string token = Text(d, "token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // Spent: the same codes give nothing more.
  EXPECT_EQ(Text(JsonOf(Poll(port, device)), "error"), "expired_token");
  EXPECT_EQ(Approve(port, user).status, 400);

  Service quiet(Quiet);
  TestAgent agent(ControlUrl(port), "paired", token, quiet.Addr());
  base::Error err = agent.Connect();
  EXPECT_FALSE(err) << err.Message();
  // A host the client made up is not repeated into the address.
  HttpAnswer odd = ParseAnswer(
      RunFor(Exchange(port,
                      "POST /api/auth/device/init HTTP/1.1\r\nHost: a b<c>\r\nConnection: close\r\n"
                      "Content-Length: 0\r\n\r\n")));
  EXPECT_EQ(Text(JsonOf(odd), "verification_uri"), "http://localhost/device");
}

TEST(Pairing, CodesExpire) {
  PairingSettings s;
  s.lifetime = std::chrono::seconds(1);
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  json::object o = JsonOf(Request(port, "POST", "/api/auth/device/init"));
  EXPECT_EQ(o["expires_in"], json::value(1));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Approve(port, Text(o, "user_code")).status, 400);
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(o, "device_code"))), "error"), "expired_token");
}

TEST(Pairing, PageEscapesWhatItEchoes) {
  ThreadedServer server(PairingOnly());
  HttpAnswer a = Approve(server.control_port(), "%3Cscript%3Ealert(1)%3C%2Fscript%3E%22%27%26");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("value=\"&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;\""),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("<script"), std::string::npos);
}

// Waiting codes are bounded per network (an IPv4 /24) besides per address; a full table does
// not turn the newcomer away but drops the oldest code of the network holding the most.
TEST(Pairing, WaitingCodesAreBoundedPerNetworkAndMakeRoom) {
  PairingSettings s;
  s.max_pending = 4;
  s.max_pending_per_network = 3;
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  const std::string init = "/api/auth/device/init";
  std::vector<json::object> crowd;  // three addresses of 127.0.0.0/24
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    crowd.push_back(Init(port, source));
  HttpAnswer network_full = Send(port, "POST", init, "127.0.0.1", "", "", "127.0.0.5");
  EXPECT_EQ(network_full.status, 429) << network_full.body;

  json::object other = Init(port, "127.0.1.2");  // another network: the table is full now
  json::object newcomer = Init(port, "127.0.2.2");
  EXPECT_FALSE(Text(newcomer, "device_code").empty());
  // The crowd's oldest code gave way; everyone else's still waits.
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(crowd[0], "device_code"))), "error"), "expired_token");
  EXPECT_TRUE(Pending(port, crowd[1]));
  EXPECT_TRUE(Pending(port, crowd[2]));
  EXPECT_TRUE(Pending(port, other));
  EXPECT_TRUE(Pending(port, newcomer));
}

// The README's recipe reaches the page through "ssh -L": the browser then sends Host
// localhost:<the local port>, which need not be the server's own port.
TEST(Pairing, OwnFormApprovesUnderEveryOwnName) {
  Options o;
  o.base_domain = "tunnel.example.org";
  o.pairing.host_names = {"pair.example.net"};
  ThreadedServer server(o);
  const std::uint16_t port = server.control_port();
  const std::string p = std::to_string(port);
  for (const std::string& host : std::vector<std::string>{
           "127.0.0.1:" + p, "localhost:" + p, "localhost:9001", "LocalHost:" + p, "[::1]:" + p,
           "tunnel.example.org:" + p, "tunnel.example.org", "pair.example.net"}) {
    SCOPED_TRACE(host);
    json::object code = Init(port);
    HttpAnswer page = Browser{port, host}.Approve(Text(code, "user_code"));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Device approved"), std::string::npos);
    EXPECT_EQ(Text(JsonOf(Poll(port, Text(code, "device_code"))), "status"), "approved");
  }
  // Any other name may be one that somebody else points at this server, and a subdomain is an
  // agent's site: neither gets a form.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + p, "app.tunnel.example.org:" + p, "tunnel.example.org.evil.example",
           "localhost.evil.example", "127.0.0.1.nip.io", "", "a b"}) {
    SCOPED_TRACE(host);
    HttpAnswer page = Browser{port, host}.Load();
    EXPECT_EQ(page.status, 403);
    EXPECT_NE(page.body.find("does not answer to"), std::string::npos) << page.body;
    EXPECT_EQ(FormToken(page), "");
  }
}

// Posts another page can make a browser send, or that lack what only the server's own form
// has: each is refused with the reason on the page, and the code stays pending.
TEST(Pairing, ForgedApprovalsAreRefused) {
  LogCapture log;
  ThreadedServer server(PairingOnly());
  const std::uint16_t port = server.control_port();
  const std::string p = std::to_string(port);
  const Browser browser{port};
  const json::object code = Init(port);
  const std::string user = Text(code, "user_code");

  enum class Token { kFresh, kNone, kMadeUp, kUsed, kOtherHost };
  struct Case {
    std::string name;
    Token token;
    std::string headers;  // replaces the browser's same-origin headers when not empty
    std::string host;     // replaces the browser's host when not empty
    std::string reason;   // on the page
  };
  const std::string kStale = "expired or was already used";
  const std::string kOtherSite = "sent by another site";
  const std::string kFromPage = "did not come from this page";
  const std::string kNotForm = "not sent by this page";
  const std::string kForeign = "does not answer to";
  const std::string own = "Origin: http://127.0.0.1:" + p + "\r\n";
  const std::vector<Case> cases = {
      {"no form value", Token::kNone, "", "", kStale},
      {"a made-up value", Token::kMadeUp, "", "", kStale},
      {"a value already used", Token::kUsed, "", "", kStale},
      {"a value rendered under another name", Token::kOtherHost, "", "", kStale},
      {"a cross-site Origin", Token::kFresh, "Origin: http://evil.example\r\n" + std::string(kForm),
       "", kOtherSite},
      {"an opaque Origin", Token::kFresh, "Origin: null\r\n" + std::string(kForm), "", kOtherSite},
      {"an Origin on another port", Token::kFresh,
       "Origin: http://127.0.0.1:1\r\n" + std::string(kForm), "", kOtherSite},
      {"an https Origin on a plain listener", Token::kFresh,
       "Origin: https://127.0.0.1:" + p + "\r\n" + std::string(kForm), "", kOtherSite},
      {"Sec-Fetch-Site cross-site", Token::kFresh,
       "Sec-Fetch-Site: cross-site\r\n" + std::string(kForm), "", kFromPage},
      {"Sec-Fetch-Site same-site", Token::kFresh,
       own + "Sec-Fetch-Site: same-site\r\n" + std::string(kForm), "", kFromPage},
      {"a text/plain body", Token::kFresh, own + "Content-Type: text/plain\r\n", "", kNotForm},
      {"a multipart body", Token::kFresh, own + "Content-Type: multipart/form-data; boundary=x\r\n",
       "", kNotForm},
      {"no Content-Type", Token::kFresh, own, "", kNotForm},
      {"a foreign Host (a rebound name)", Token::kFresh, "", "evil.example:" + p, kForeign},
      {"an agent's subdomain as Host", Token::kFresh, "", "app.localhost:" + p, kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    switch (c.token) {
      case Token::kFresh: token = FormToken(browser.Load()); break;
      case Token::kNone: break;
      case Token::kMadeUp: token = std::string(64, 'a'); break;
      case Token::kUsed:
        token = FormToken(browser.Load());
        // A code with a vowel is never issued: the first post is answered, and uses the value.
        ASSERT_EQ(browser.Post(token, "AAAAAAAA").status, 400);
        break;
      case Token::kOtherHost: token = FormToken(Browser{port, "localhost:" + p}.Load()); break;
    }
    ASSERT_TRUE(c.token == Token::kNone || c.token == Token::kMadeUp || !token.empty());
    const std::string host = c.host.empty() ? browser.host : c.host;
    const std::string headers = c.headers.empty() ? Browser{port, host}.SameOrigin() : c.headers;
    const std::string body =
        (c.token == Token::kNone ? "" : "form_token=" + token + "&") + "user_code=" + user;
    HttpAnswer a = Send(port, "POST", "/device", host, headers, body);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Nothing was approved"), std::string::npos) << a.body;
    // The code the post carried is not filled in again, so nothing is one click from approved.
    EXPECT_EQ(a.body.find(user), std::string::npos) << a.body;
    EXPECT_TRUE(Pending(port, code));
  }
  EXPECT_NE(log.Text().find("Refused an approval from 127.0.0.1: approval_cross_origin"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find(user), std::string::npos) << log.Text();

  // The person's own approval still goes through.
  EXPECT_EQ(browser.Approve(user).status, 200);
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(code, "device_code"))), "status"), "approved");
}

// Before anything is decided, the person sees the address the device asked from as the server saw
// it (behind a trusted proxy: the client the proxy named) and when it asked. Looking decides
// nothing; the Approve button on that page does.
TEST(Pairing, DetailsShowWhereAndWhenTheDeviceAsked) {
  Options o;
  auto [proxies, err] = TrustedProxies::Parse("127.0.0.1");
  ASSERT_FALSE(err) << err.Message();
  o.trusted_proxies = proxies;
  ThreadedServer server(o);
  const std::uint16_t port = server.control_port();
  const Browser browser{port};
  struct Case {
    std::string name;
    std::string source;   // of the init's connection
    std::string headers;  // of the init
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"a peer without a proxy", "127.0.0.2", "", "127.0.0.2"},
           {"the client a trusted proxy names", "127.0.0.1", "X-Forwarded-For: 203.0.113.7\r\n",
            "203.0.113.7"},
           {"an IPv6 client behind it", "127.0.0.1", "X-Forwarded-For: [2001:db8::5]:4431\r\n",
            "2001:db8::5"},
           {"not the client an untrusted peer names", "127.0.0.3",
            "X-Forwarded-For: 203.0.113.8\r\n", "127.0.0.3"},
       }) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    HttpAnswer init =
        Send(port, "POST", "/api/auth/device/init", "127.0.0.1", c.headers, "", c.source);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(init.status, 200) << init.body;
    const json::object code = JsonOf(init);
    const std::string user = Text(code, "user_code");

    HttpAnswer details = browser.Details(LowerWithDash(user));
    EXPECT_EQ(details.status, 200);
    EXPECT_NE(details.body.find("<dt>Code</dt><dd>" + user + "</dd>"), std::string::npos);
    EXPECT_NE(details.body.find("<dt>Asked from</dt><dd>" + c.shown + "</dd>"), std::string::npos)
        << details.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        details.body, m,
        std::regex("<dt>Asked at</dt><dd><time datetime=\"([0-9:TZ-]+)\">\\1</time> "
                   "\\((just now|[0-9]+ (second|minute)s? ago)\\)</dd>")))
        << details.body;
    std::tm tm{};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << m[1];
    const auto asked = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_GE(asked, before) << m[1];
    EXPECT_LE(asked, after) << m[1];
    EXPECT_NE(FormToken(details), "");
    EXPECT_NE(details.body.find(">Approve</button>"), std::string::npos);
    EXPECT_NE(details.body.find(">Deny</button>"), std::string::npos);
    EXPECT_TRUE(Pending(port, code));

    HttpAnswer approved = browser.Decide(details, "approve");
    EXPECT_EQ(approved.status, 200);
    EXPECT_NE(approved.body.find("Device approved"), std::string::npos) << approved.body;
    EXPECT_EQ(Text(JsonOf(Poll(port, Text(code, "device_code"))), "status"), "approved");
  }
}

// A denied code: its device's polls fail at once with access_denied, and nothing approves it
// afterwards, neither a details page opened before the denial nor the code typed again. One log
// line tells of it, without the codes.
TEST(Pairing, DeniedDeviceIsRefusedAtItsNextPoll) {
  LogCapture log;
  ThreadedServer server(PairingOnly());
  const std::uint16_t port = server.control_port();
  const Browser browser{port};
  const json::object code = Init(port, "127.0.0.2");
  const std::string user = Text(code, "user_code"), device = Text(code, "device_code");
  const json::object other = Init(port, "127.0.0.2");

  const HttpAnswer first = browser.Details(user);
  const HttpAnswer second = browser.Details(user);  // in another tab
  HttpAnswer denied = browser.Decide(first, "deny");
  EXPECT_EQ(denied.status, 200);
  EXPECT_NE(denied.body.find("<h1>Device denied</h1>"), std::string::npos) << denied.body;
  EXPECT_NE(denied.body.find("asked from 127.0.0.2"), std::string::npos) << denied.body;
  for (int i = 0; i < 2; ++i) {
    HttpAnswer poll = Poll(port, device);
    EXPECT_EQ(poll.status, 400);
    EXPECT_EQ(poll.Header("Content-Type"), "application/json");
    EXPECT_EQ(JsonOf(poll), (json::object{{"error", "access_denied"}})) << poll.body;
  }

  HttpAnswer late = browser.Decide(second, "approve");
  EXPECT_EQ(late.status, 409);
  EXPECT_NE(late.body.find("denied already"), std::string::npos) << late.body;
  HttpAnswer typed_again = browser.Approve(user);
  EXPECT_EQ(typed_again.status, 409);
  EXPECT_NE(typed_again.body.find("This code was denied"), std::string::npos) << typed_again.body;
  EXPECT_NE(FormToken(typed_again), "");  // the entry form, for another code
  EXPECT_EQ(Text(JsonOf(Poll(port, device)), "error"), "access_denied");
  // The other code of the same device's address is untouched, and approves as usual.
  EXPECT_TRUE(Pending(port, other));
  EXPECT_EQ(browser.Approve(Text(other, "user_code")).status, 200);
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(other, "device_code"))), "status"), "approved");

  const std::string text = log.Text();
  const std::string line = "Pairing denied from 127.0.0.1 for the device that asked from 127.0.0.2";
  const auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  EXPECT_EQ(text.find(user), std::string::npos) << text;
  EXPECT_EQ(text.find(device), std::string::npos) << text;
}

// Denial answers polls only while the code would have lived; then it reads as any expired code.
TEST(Pairing, DeniedCodesExpireAsOthers) {
  PairingSettings s;
  s.lifetime = std::chrono::seconds(3);
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  const json::object code = Init(port);
  ASSERT_EQ(Browser{port}.Deny(Text(code, "user_code")).status, 200);
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(code, "device_code"))), "error"), "access_denied");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Text(JsonOf(Poll(port, Text(code, "device_code"))), "error") == "expired_token";
      },
      10s));
  EXPECT_EQ(Approve(port, Text(code, "user_code")).status, 400);
}

// A denied code gives its slot back at once, per address and per network, and is the first to go
// when the table of codes is full (its device then reads it as expired).
TEST(Pairing, DeniedCodeFreesItsSlot) {
  PairingSettings s;
  s.max_inits_per_window = 0;
  s.max_pending_per_source = 1;
  s.max_pending_per_network = 2;
  s.max_pending = 3;
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  auto init_from = [&](const std::string& source) {
    return Send(port, "POST", "/api/auth/device/init", "127.0.0.1", "", "", source).status;
  };
  const json::object denied = Init(port, "127.0.0.2");
  EXPECT_EQ(init_from("127.0.0.2"), 429);  // the address's one slot
  const json::object waiting = Init(port, "127.0.0.3");
  EXPECT_EQ(init_from("127.0.0.4"), 429);  // the network's two

  ASSERT_EQ(Browser{port}.Deny(Text(denied, "user_code")).status, 200);
  const json::object again = Init(port, "127.0.0.2");
  EXPECT_EQ(init_from("127.0.0.4"), 429);  // the network's two are taken again
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(denied, "device_code"))), "error"), "access_denied");

  // Three codes fill the table: the denied one gives way, the waiting ones stay.
  const json::object newcomer = Init(port, "127.0.1.2");
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(denied, "device_code"))), "error"), "expired_token");
  EXPECT_TRUE(Pending(port, waiting));
  EXPECT_TRUE(Pending(port, again));
  EXPECT_TRUE(Pending(port, newcomer));
  // The denied code's slot was given back once only: the network's two are still taken.
  EXPECT_EQ(init_from("127.0.0.4"), 429);
}

// A details page's buttons keep the form rules: a decision needs that page's own value, unused,
// under the name it was rendered for, posted by this page; the code entry form's value cannot
// skip the details.
TEST(Pairing, ForgedDecisionsAreRefused) {
  ThreadedServer server(PairingOnly());
  const std::uint16_t port = server.control_port();
  const std::string p = std::to_string(port);
  const Browser browser{port};
  const json::object code = Init(port);
  const std::string user = Text(code, "user_code");

  enum class Token { kDetails, kEntry, kUsed, kOtherHost };
  struct Case {
    std::string name;
    Token token;
    std::string decision;  // none posted when empty
    std::string headers;   // replaces the browser's same-origin headers when not empty
    int status;
    std::string reason;  // on the page
  };
  const std::string kStale = "expired or was already used";
  const std::string own = "Origin: http://127.0.0.1:" + p + "\r\n";
  for (const std::string decision : {"approve", "deny"}) {
    const std::vector<Case> cases = {
        {"the entry form's value, skipping the details", Token::kEntry, decision, "", 403, kStale},
        {"a details value already used", Token::kUsed, decision, "", 403, kStale},
        {"a details value rendered under another name", Token::kOtherHost, decision, "", 403,
         kStale},
        {"a details value posted without a decision", Token::kDetails, "", "", 403, kStale},
        {"a cross-site Origin", Token::kDetails, decision,
         "Origin: http://evil.example\r\n" + std::string(kForm), 403, "sent by another site"},
        {"Sec-Fetch-Site cross-site", Token::kDetails, decision,
         "Sec-Fetch-Site: cross-site\r\n" + std::string(kForm), 403, "did not come from this page"},
        {"a text/plain body", Token::kDetails, decision, own + "Content-Type: text/plain\r\n", 403,
         "not sent by this page"},
        {"neither approve nor deny", Token::kDetails, "Approve", "", 400, "Choose Approve or Deny"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(decision + ": " + c.name);
      std::string token;
      switch (c.token) {
        case Token::kDetails: token = FormToken(browser.Details(user)); break;
        case Token::kEntry: token = FormToken(browser.Load()); break;
        case Token::kUsed: {
          HttpAnswer details = browser.Details(user);
          ASSERT_EQ(browser.Decide(details, "maybe").status, 400);
          token = FormToken(details);
          break;
        }
        case Token::kOtherHost:
          token = FormToken(Browser{port, "localhost:" + p}.Details(user));
          break;
      }
      ASSERT_FALSE(token.empty());
      const std::string headers = c.headers.empty() ? browser.SameOrigin() : c.headers;
      const std::string body =
          "form_token=" + token +
          (c.decision.empty() ? "&user_code=" + user : "&decision=" + c.decision);
      HttpAnswer a = Send(port, "POST", "/device", browser.host, headers, body);
      EXPECT_EQ(a.status, c.status);
      EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("Nothing was approved"), std::string::npos) << a.body;
      EXPECT_TRUE(Pending(port, code));
    }
  }
  EXPECT_EQ(browser.Approve(user).status, 200);
  EXPECT_EQ(Text(JsonOf(Poll(port, Text(code, "device_code"))), "status"), "approved");
}

TEST(Pairing, InitsPerSourceAddressAreLimited) {
  LogCapture log;
  PairingSettings s;
  s.max_inits_per_window = 3;
  s.init_window = std::chrono::seconds(2);
  s.max_pending_per_source = 0;
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  for (int i = 0; i < 3; ++i) Init(port, "127.0.0.2");
  HttpAnswer refused =
      Send(port, "POST", "/api/auth/device/init", "127.0.0.1", "", "", "127.0.0.2");
  EXPECT_EQ(refused.status, 429);
  const int retry = std::atoi(refused.Header("Retry-After").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 2);
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(refused.body.size() > 1 && refused.body.find('\n') == refused.body.size() - 1)
      << refused.body;
  // Another address is served all the while.
  for (int i = 0; i < 3; ++i) Init(port, "127.0.0.3");
  EXPECT_NE(log.Text().find("Refused a pairing request from 127.0.0.2"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("from 127.0.0.3"), std::string::npos) << log.Text();
  // Once the window has passed, the first address may ask again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Send(port, "POST", "/api/auth/device/init", "127.0.0.1", "", "", "127.0.0.2")
                   .status == 200;
      },
      10s));
}

TEST(Pairing, PendingCodesPerSourceAddressAreLimited) {
  PairingSettings s;
  s.max_inits_per_window = 0;
  s.max_pending_per_source = 2;
  s.lifetime = std::chrono::seconds(2);
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  auto init_from = [&](const std::string& source) {
    return Send(port, "POST", "/api/auth/device/init", "127.0.0.1", "", "", source);
  };
  json::object first = Init(port, "127.0.0.2");
  Init(port, "127.0.0.2");
  HttpAnswer refused = init_from("127.0.0.2");
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.Header("Retry-After").empty());
  EXPECT_TRUE(refused.body.size() > 1 && refused.body.find('\n') == refused.body.size() - 1)
      << refused.body;
  Init(port, "127.0.0.3");
  // A code that is spent frees its slot...
  ASSERT_EQ(Approve(port, Text(first, "user_code")).status, 200);
  ASSERT_EQ(Poll(port, Text(first, "device_code")).status, 200);
  EXPECT_EQ(init_from("127.0.0.2").status, 200);
  EXPECT_EQ(init_from("127.0.0.2").status, 429);
  // ...and so does one that expires.
  EXPECT_TRUE(WaitUntil([&] { return init_from("127.0.0.2").status == 200; }, 10s));
}

// The same bounds without sockets: the defaults, IPv6 peers counted by their /64, and the count
// of codes waiting.
TEST(Pairing, SourceBoundsAsTheCodesCountThem) {
  Pairing pairing([](const std::string&) {});
  auto init = [&](const char* peer) {
    Pairing::Request req{boost::beast::http::verb::post, "/api/auth/device/init", 11};
    req.set(boost::beast::http::field::host, "127.0.0.1:8001");
    Pairing::Response resp;
    std::string_view refusal;
    EXPECT_TRUE(HandleNow(pairing, req, {"http", asio::ip::make_address(peer), "localhost", false},
                          &resp, &refusal));
    return std::pair{resp.result_int(), std::string(refusal)};
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(init("2001:db8::1").first, 200u);
  EXPECT_EQ(init("2001:db8::2"), std::pair(429u, std::string("pairing_rate")));
  EXPECT_EQ(init("2001:db8:0:1::1").first, 200u);
  EXPECT_EQ(init("::ffff:127.0.0.2").first, 200u);
  EXPECT_EQ(init("127.0.0.2").first, 200u);
  EXPECT_EQ(pairing.PendingCount(), 13u);
}

TEST(Pairing, ExpiredCodesAreNotCountedAsPending) {
  PairingSettings s;
  s.lifetime = std::chrono::seconds(1);
  Pairing pairing([](const std::string&) {}, s);
  Pairing::Request req{boost::beast::http::verb::post, "/api/auth/device/init", 11};
  Pairing::Response resp;
  ASSERT_TRUE(
      HandleNow(pairing, req, {"http", asio::ip::make_address("127.0.0.1"), "localhost"}, &resp));
  EXPECT_EQ(resp.result_int(), 200u);
  EXPECT_EQ(pairing.PendingCount(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return pairing.PendingCount() == 0; }, 10s));
}

// Without -approve-remote, a peer from elsewhere gets no form (its values would only push out
// those of the people who may approve) and its posts are refused before anything is looked at.
TEST(Pairing, RemotePeersGetNoForm) {
  Pairing pairing([](const std::string&) {});
  auto page = [&](boost::beast::http::verb method, const char* peer, bool approve_remote) {
    Pairing::Request req{method, "/device", 11};
    req.set(boost::beast::http::field::host, "tunnel.example.org:8001");
    Pairing::Response resp;
    std::string_view refusal;
    EXPECT_TRUE(HandleNow(
        pairing, req, {"https", asio::ip::make_address(peer), "tunnel.example.org", approve_remote},
        &resp, &refusal));
    return std::tuple{resp.result_int(), resp.body(), std::string(refusal)};
  };
  auto [status, body, refusal] = page(boost::beast::http::verb::get, "192.0.2.1", false);
  EXPECT_EQ(status, 200u);
  EXPECT_NE(body.find("only be approved from the server"), std::string::npos);
  EXPECT_EQ(body.find("<form"), std::string::npos);
  std::tie(status, body, refusal) = page(boost::beast::http::verb::post, "192.0.2.1", false);
  EXPECT_EQ(status, 403u);
  EXPECT_EQ(refusal, "approval_remote");
  std::tie(status, body, refusal) = page(boost::beast::http::verb::get, "192.0.2.1", true);
  EXPECT_EQ(status, 200u);
  EXPECT_NE(body.find("<form"), std::string::npos);
  std::tie(status, body, refusal) = page(boost::beast::http::verb::get, "::ffff:127.0.0.1", false);
  EXPECT_NE(body.find("<form"), std::string::npos);
}

// The program's options for the above: names the page answers to, and the per-address limits.
TEST(Pairing, ProgramOptions) {
  using testsupport::Process;
  const std::vector<std::string> base = {TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public",
                                         "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  for (const auto& [flag, value, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"-pairing-per-minute", "ten", "invalid value \"ten\" for -pairing-per-minute"},
           {"-pairing-pending", "-1", "invalid value \"-1\" for -pairing-pending"},
           {"-hostname", "a.example,b.example:8001",
            "for -hostname: \"b.example:8001\" is not a DNS name"}}) {
    SCOPED_TRACE(flag);
    auto p = Process::Start(with({flag, value}));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(10s), 1);
    EXPECT_NE(p->Stderr().find(error), std::string::npos) << p->Stderr();
  }

  auto p = Process::Start(with({"-hostname", "Pair.Example.net, other.example",
                                "-pairing-per-minute", "3", "-pairing-pending", "2"}));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForStderr("Visitors: listening", 10s)) << p->Stderr();
  std::smatch m;
  const std::string log = p->Stderr();
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex("Agents: listening on 127\\.0\\.0\\.1:([0-9]+)")));
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  EXPECT_NE(FormToken(Browser{port, "pair.example.net"}.Load()), "");
  EXPECT_NE(FormToken(Browser{port, "other.example:8001"}.Load()), "");
  const Browser stranger{port, "another.example"};
  EXPECT_EQ(stranger.Load().status, 403);

  auto init_from = [&](const std::string& source) {
    return Send(port, "POST", "/api/auth/device/init", "127.0.0.1", "", "", source);
  };
  EXPECT_EQ(init_from("127.0.0.2").status, 200);
  EXPECT_EQ(init_from("127.0.0.2").status, 200);
  HttpAnswer pending = init_from("127.0.0.2");
  EXPECT_EQ(pending.status, 429);
  EXPECT_NE(pending.body.find("waiting for approval"), std::string::npos) << pending.body;
  HttpAnswer rate = init_from("127.0.0.2");
  EXPECT_EQ(rate.status, 429);
  EXPECT_NE(rate.body.find("too many pairing requests"), std::string::npos) << rate.body;
  EXPECT_EQ(init_from("127.0.0.3").status, 200);
  p->Kill(SIGINT);
  EXPECT_EQ(p->Wait(10s), 0);
}

}  // namespace
}  // namespace tunnel::server
