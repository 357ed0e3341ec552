// The tunnel-agent program started without -token, pairing against a real HTTP server on
// loopback: what it prints on standard output, how a failed pairing ends it, and that the tunnel
// then runs with the token it obtained.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/env.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ClosedPort;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::Process;

// Each test scripts a loopback HTTP server, starts the real agent as a child process without a
// token, and judges pairing purely from outside: standard output, standard error, exit status and
// the requests the server recorded. The scripted replies must be in place before the agent starts,
// because its init request is expected straight away. InitBody supplies what the server says and
// Instructions the prompt the agent should print from it, so the two have to agree on address and
// code.
constexpr char kAgentBin[] = TUNNEL_AGENT_BIN;
const std::string kInit = "/api/auth/device/init";
const std::string kPoll = "/api/auth/device/poll";
const std::string kToken = "tok-e2e-6f1d2c";

// Compared for exact equality with the agent's output in two tests, so every newline and the
// 60-dash rules count.
std::string Instructions(const std::string& uri, const std::string& code) {
  const std::string rule(60, '-');
  return "\n" + rule + "\nDevice Pairing Required\n\n1. Go to: " + uri +
         "\n2. Enter this code: " + code + "\n" + rule + "\n\n";
}

// Both arguments are in seconds. The address and user code must match what the tests pass to
// Instructions, and "dev-e2e" is the device code the proxy test expects back in the poll body.
std::string InitBody(int interval, int expires_in) {
  return R"({"device_code":"dev-e2e","user_code":"WXYZ-1234",)"
         R"("verification_uri":"https://example.test/activate","interval":)" +
         std::to_string(interval) + R"(,"expires_in":)" + std::to_string(expires_in) + "}";
}

// The proxy variables of whoever runs the tests must not steer the program.
std::map<std::string, std::optional<std::string>> CleanEnv() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) {
    // An entry without a value is distinct from one set to an empty string.
    env[name] = std::nullopt;
  }
  return env;
}

// A map passed by the caller replaces the default entirely, so a test that needs one extra
// variable starts from CleanEnv() and adds to it. Callers check the result for null before using
// it.
std::unique_ptr<Process> StartAgent(
    const std::vector<std::string>& args,
    std::map<std::string, std::optional<std::string>> env = CleanEnv()) {
  std::vector<std::string> argv = {kAgentBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(argv, env);
}

TEST(PairingE2eTest, PairsThenRunsTheTunnelWithTheToken) {
  HttpServer server;
  // A one-second interval keeps the four polls short, while 600 seconds of lifetime rules out
  // expiry.
  server.Script(kInit, {HttpReply::Json(InitBody(1, 600))});
  // Three polls end with the connection closed and no answer, the fourth is approved.
  server.Script(kPoll, {HttpReply::Close(), HttpReply::Close(), HttpReply::Close(),
                        HttpReply::Json(R"({"status":"approved","token":")" + kToken + "\"}")});
  // The control endpoint refuses; the agent then keeps retrying, which is all this test needs.

  auto agent = StartAgent({"-server", server.Url(), "-local", "127.0.0.1:9", "-subdomain", "demo"});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Starting Tunnel Agent", 30s)) << agent->Stderr();
  // Waiting for the control request to be recorded, not just for the banner, is what guarantees an
  // entry to inspect after the kill.
  ASSERT_TRUE(server.WaitForRequests("/_control", 1, 30s)) << agent->Stderr();
  agent->Kill();
  agent->Wait(10s);

  // One dot per poll that was closed without an answer: three closes give "...", and the approving
  // fourth poll adds none.
  EXPECT_EQ(agent->Stdout(), Instructions("https://example.test/activate", "WXYZ-1234") +
                                 "...\n\xe2\x9c\x85 Device Successfully Paired!\n");
  const std::string err = agent->Stderr();
  const auto pairing_line =
      err.find("No token provided. Connecting to " + server.Url() + " to pair...\n");
  const auto banner = err.find("Starting Tunnel Agent\n");
  ASSERT_NE(pairing_line, std::string::npos) << err;
  ASSERT_NE(banner, std::string::npos) << err;
  EXPECT_LT(pairing_line, banner);
  EXPECT_THAT(err, HasSubstr("Server:    " + server.Url() + "\n"));

  auto control = server.Requests("/_control");
  // Retries can add further control requests, so only presence is required and the first one is
  // examined.
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0].method, "GET");
  EXPECT_EQ(control[0].Header("X-Tunnel-Auth"), kToken);
  EXPECT_EQ(control[0].Header("X-Tunnel-Subdomain"), "demo");
  EXPECT_EQ(server.Requests(kPoll).size(), 4u);

  // The token goes to the server and nowhere else.
  EXPECT_THAT(agent->Stdout(), Not(HasSubstr(kToken)));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));
}

// One server is shared by all cases, and each iteration scripts both paths anew before starting a
// fresh agent.
TEST(PairingE2eTest, FailedPairingEndsTheProgramWithStatusOne) {
  HttpServer server;
  ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port());
  struct Case {
    std::string name;
    std::vector<HttpReply> init;
    std::vector<HttpReply> poll;
    std::string server_arg;
    std::string want_line;  // after "Pairing failed: "
    std::string want_stdout;
  };
  const std::string shown = Instructions("https://example.test/activate", "WXYZ-1234");
  // The expected standard output shows how far pairing got. It is empty when init fails, the bare
  // prompt when a lifetime of 0 runs out at once, and the prompt plus one dot in the last case,
  // where the pending answer prints nothing, the closed connection prints the dot and
  // expired_token ends it.
  const std::vector<Case> cases = {
      {"init status",
       {HttpReply::Json(InitBody(1, 600), 201)},
       {},
       server.Url(),
       "server returned 201 during pairing init\n",
       ""},
      {"refused",
       {},
       {},
       refused,
       "failed to init pairing: Post \"" + refused + kInit + "\": ",
       ""},
      {"undecodable",
       {HttpReply::Json(R"({"interval":5.0})")},
       {},
       server.Url(),
       "failed to decode pairing response: ",
       ""},
      {"no lifetime",
       {HttpReply::Json(InitBody(1, 0))},
       {},
       server.Url(),
       "pairing timed out\n",
       shown},
      {"expired",
       {HttpReply::Json(InitBody(1, 600))},
       {HttpReply::Json(R"({"error":"authorization_pending"})", 400), HttpReply::Close(),
        HttpReply::Json(R"({"error":"expired_token"})", 400)},
       server.Url(),
       "code expired\n",
       shown + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script(kInit, c.init);
    server.Script(kPoll, c.poll);
    auto agent = StartAgent({"-server", c.server_arg});
    ASSERT_NE(agent, nullptr);
    // An empty status means the agent was still running after 60 seconds.
    std::optional<int> status = agent->Wait(60s);
    ASSERT_TRUE(status.has_value()) << agent->Stderr();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(agent->Stdout(), c.want_stdout);
    const std::string err = agent->Stderr();
    // The fatal line is the last thing the program writes.
    const auto fatal = err.rfind("Pairing failed: ");
    ASSERT_NE(fatal, std::string::npos) << err;
    // 16 is the length of "Pairing failed: ". Only a prefix is compared, because the "refused" and
    // "undecodable" expectations stop where the variable error detail begins; the others include
    // the newline and so match the whole line.
    EXPECT_EQ(err.substr(fatal + 16, c.want_line.size()), c.want_line) << err;
    EXPECT_EQ(err.back(), '\n');
    // The first newline after the fatal message must also be the final character, which proves
    // that the message is a single line with nothing after it.
    EXPECT_EQ(err.find('\n', fatal), err.size() - 1) << err;
    EXPECT_THAT(err, Not(HasSubstr("Starting Tunnel Agent")));
  }
}

TEST(PairingE2eTest, WebSocketAddressPairsOverHttpWithTheDefaultPause) {
  HttpServer server;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> seen;
  // Wraps a fixed reply in a handler that records when the request arrived. The reply is captured
  // by value because the handler outlives this call; the lock covers handlers running on another
  // thread than the test.
  auto stamp = [&](HttpReply reply) {
    return [&, reply](const testsupport::HttpRequestRecord&) {
      std::lock_guard lock(mu);
      seen.push_back(std::chrono::steady_clock::now());
      return reply;
    };
  };
  // No interval: the pause before a poll is 5 seconds.
  server.Handle(
      kInit, stamp(HttpReply::Json(R"({"device_code":"d","user_code":"U","verification_uri":"V",)"
                                   R"("expires_in":60})")));
  // The first poll is already final, so exactly two arrivals are recorded: init, then poll.
  server.Handle(kPoll, stamp(HttpReply::Json(R"({"error":"expired_token"})", 400)));
  const std::string ws = "ws://127.0.0.1:" + std::to_string(server.port());

  auto agent = StartAgent({"-server", ws});
  ASSERT_NE(agent, nullptr);
  std::optional<int> status = agent->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(agent->Stderr(),
              HasSubstr("No token provided. Connecting to " + server.Url() + " to pair...\n"));
  EXPECT_THAT(agent->Stderr(), HasSubstr("Pairing failed: code expired\n"));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(seen[1] - seen[0], 5s);
}

TEST(PairingE2eTest, PairsThroughTheProxyNamedByHttpProxy) {
  HttpServer proxy;  // requests for plain http:// reach a proxy in absolute form
  proxy.Script(kInit, {HttpReply::Json(InitBody(1, 600))});
  proxy.Script(kPoll, {HttpReply::Json(R"({"status":"approved","token":")" + kToken + "\"}")});
  auto env = CleanEnv();
  env["HTTP_PROXY"] = proxy.Url();

  // The .test domain is reserved and does not resolve publicly, so these requests are expected to
  // arrive only by way of the proxy.
  auto agent = StartAgent({"-server", "http://pairing.test"}, env);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Starting Tunnel Agent", 30s)) << agent->Stderr();
  agent->Kill();
  agent->Wait(10s);
  ASSERT_EQ(proxy.Requests(kInit).size(), 1u);
  EXPECT_EQ(proxy.Requests(kInit)[0].target, "http://pairing.test" + kInit);
  ASSERT_EQ(proxy.Requests(kPoll).size(), 1u);
  EXPECT_EQ(proxy.Requests(kPoll)[0].body, R"({"device_code":"dev-e2e"})");
  EXPECT_THAT(agent->Stdout(), HasSubstr("Device Successfully Paired!"));
}

}  // namespace
}  // namespace tunnel
