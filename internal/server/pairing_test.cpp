// Device pairing against the development server: the agent's own pairing client approved by a
// person through the HTML form, the JSON answers step by step, expiry, escaping of what the
// page echoes, and the bound on codes waiting for approval.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <regex>
#include <string>

#include "internal/agent/device/device.hpp"
#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"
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

HttpAnswer Approve(std::uint16_t port, const std::string& typed) {
  return Request(port, "POST", "/device", "user_code=" + typed, kForm);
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

TEST(Pairing, WaitingCodesAreBounded) {
  PairingSettings s;
  s.max_pending = 3;
  ThreadedServer server(PairingOnly(s));
  const std::uint16_t port = server.control_port();
  std::vector<json::object> codes;
  for (int i = 0; i < 3; ++i) {
    HttpAnswer a = Request(port, "POST", "/api/auth/device/init");
    ASSERT_EQ(a.status, 200);
    codes.push_back(JsonOf(a));
  }
  EXPECT_EQ(Request(port, "POST", "/api/auth/device/init").status, 503);
  // A code that is used up makes room again.
  ASSERT_EQ(Approve(port, Text(codes[0], "user_code")).status, 200);
  ASSERT_EQ(Poll(port, Text(codes[0], "device_code")).status, 200);
  EXPECT_EQ(Request(port, "POST", "/api/auth/device/init").status, 200);
}

}  // namespace
}  // namespace tunnel::server
