// Who owns a subdomain: the reservation an agent's token keeps for a while after the agent
// left, tokens the tokens file binds to their own subdomains, and the tokens file itself (in
// the library and through the program's flags). Real agents and sockets on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/server/config/tokens.hpp"
#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/process.hpp"

namespace tunnel::server {
namespace {

using namespace testing;

// The first two tokens may take any free subdomain that is not bound; the other two are tied to
// the subdomains listed in BaseOptions.
constexpr char kToken[] = "owner-token-unbound-1";
constexpr char kOtherToken[] = "owner-token-unbound-2";
constexpr char kShopToken[] = "owner-token-bound-shop";
constexpr char kWikiToken[] = "owner-token-bound-wiki";

std::string ControlUrl(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/_control";
}

// The upgrade an agent sends, answered with a refusal (an accepted one would become a session).
HttpAnswer RefusedUpgrade(std::uint16_t port, const std::string& token,
                          const std::string& subdomain) {
  // The handshake is complete and valid, so a refusal can only be about the token or the
  // subdomain. It is sent raw because the agent's own error gives the status but not the body.
  std::string req =
      "GET /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "X-Tunnel-Subdomain: " +
      subdomain + "\r\nX-Tunnel-Auth: " + token + "\r\n\r\n";
  return ParseAnswer(RunFor(Exchange(port, req)));
}

// The agent's exact error text when the server answers its upgrade with anything but 101; the
// tests compare it whole.
std::string DialRefusal(int status) {
  return "failed to WebSocket dial: expected handshake response status code 101 but got " +
         std::to_string(status);
}

// The server is not started in SetUp because tests change the options first. StartServer has to
// run before control, Agents or Visit, which use server_ unchecked.
class Ownership : public ::testing::Test {
 protected:
  static Options BaseOptions() {
    Options o;
    o.tokens = {kToken, kOtherToken};
    o.bound_tokens = {{kShopToken, {"shop", "blog"}}, {kWikiToken, {"wiki"}}};
    o.head_timeout = 500ms;
    return o;
  }
  void StartServer(Options o) { server_ = std::make_unique<ThreadedServer>(o); }
  std::uint16_t control() const { return server_->control_port(); }
  int Agents() { return server_->server().AgentCount(); }
  // Returns the raw bytes the visitor read. The services here send bare text, so a served visit
  // equals that text, while a refusal has to go through ParseAnswer.
  std::string Visit(const std::string& subdomain) {
    return RunFor(Exchange(server_->public_port(),
                           "GET / HTTP/1.1\r\nHost: " + subdomain + ".localhost\r\n\r\n", true));
  }

  std::unique_ptr<ThreadedServer> server_;
};

// The agent that left keeps its subdomain for its token: another token is refused with a 409
// that says so, the same token gets it back at once.
TEST_F(Ownership, SubdomainStaysReservedForTheTokenOfTheAgentThatLeft) {
  LogCapture log;
  StartServer(BaseOptions());  // the default reservation, 60 s
  // Different texts, so a visit tells which agent's service answered.
  Service one(Say("one")), two(Say("two"));
  TestAgent first(ControlUrl(control()), "app", kToken, one.Addr());
  ASSERT_FALSE(first.Connect());
  first.Stop();
  // Until the server has noticed the departure, a claim would meet the "already served" conflict
  // instead of the reservation.
  ASSERT_TRUE(WaitUntil([&] { return Agents() == 0; }));

  TestAgent second(ControlUrl(control()), "app", kOtherToken, two.Addr());
  EXPECT_EQ(second.Connect().Message(), DialRefusal(409));
  // The same claim again, this time to read the body. A refused claim changes nothing, so it can
  // be repeated.
  HttpAnswer a = RefusedUpgrade(control(), kOtherToken, "app");
  EXPECT_EQ(a.status, 409);
  // Only the beginning is compared; what follows "for " is left open.
  EXPECT_TRUE(
      a.body.starts_with("subdomain \"app\" is reserved for the agent that just left it, "
                         "for "))
      << a.body;
  EXPECT_EQ(ParseAnswer(Visit("app")).status, 502);  // nobody serves it meanwhile

  // The same agent object dials again with the same token, well within the 60 s, and is not held
  // up by its own reservation.
  base::Error err = first.Connect();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Visit("app"), "one");
  // While it is served, the usual conflict.
  EXPECT_EQ(RefusedUpgrade(control(), kOtherToken, "app").body,
            "subdomain \"app\" is already served\n");

  const std::string text = log.Text();
  // The pattern stops at the colon because the agent's port is picked by the kernel.
  EXPECT_NE(text.find("Refused agent from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find("is reserved for the agent that just left it"), std::string::npos) << text;
  // Covers both the token that was accepted and the one that was refused.
  for (const char* token : {kToken, kOtherToken}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

TEST_F(Ownership, ReservationEndsAfterItsPeriod) {
  Options o = BaseOptions();
  // Short enough to run out during the test. No refusal is asserted first, since on a slow machine
  // the period may be over before the second agent's first try.
  o.reserve = 300ms;
  StartServer(o);
  Service one(Say("one")), two(Say("two"));
  TestAgent first(ControlUrl(control()), "app", kToken, one.Addr());
  ASSERT_FALSE(first.Connect());
  first.Stop();
  ASSERT_TRUE(WaitUntil([&] { return Agents() == 0; }));
  TestAgent second(ControlUrl(control()), "app", kOtherToken, two.Addr());
  // Each try is a full connect; the wait ends with the first that is accepted, and that session
  // then serves the visit below.
  ASSERT_TRUE(WaitUntil([&] { return !second.Connect(); }, 20s));
  EXPECT_EQ(Visit("app"), "two");
}

// A bound token claims only its own subdomains, and nobody else claims them; unbound tokens
// take any other free subdomain as before.
TEST_F(Ownership, TokensBoundToSubdomains) {
  Options o = BaseOptions();
  o.reserve = 0s;  // each case starts from a free server
  StartServer(o);
  Service svc(Say("served"));
  struct Case {
    std::string token;
    std::string subdomain;
    int status;  // 0: accepted
    std::string body;
  };
  // Names match in any letter case, and a refusal lists a token's subdomains sorted: bound as shop
  // and blog, shown as "blog, shop". An unknown token gets 401 even for a bound subdomain, so it
  // is not told that the name is reserved.
  const std::vector<Case> cases = {
      {kShopToken, "shop", 0, ""},
      {kShopToken, "BLOG", 0, ""},
      {kWikiToken, "wiki", 0, ""},
      {kToken, "free", 0, ""},
      {kShopToken, "free", 403,
       "this token may only claim its own subdomains (blog, shop), not \"free\"\n"},
      {kShopToken, "wiki", 403,
       "this token may only claim its own subdomains (blog, shop), not \"wiki\"\n"},
      {kToken, "shop", 403,
       "subdomain \"shop\" is reserved for another token by the server's operator\n"},
      {kOtherToken, "wiki", 403,
       "subdomain \"wiki\" is reserved for another token by the server's operator\n"},
      {"not-a-token", "shop", 401, "unknown token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " / " + c.subdomain);
    TestAgent agent(ControlUrl(control()), c.subdomain, c.token, svc.Addr());
    base::Error err = agent.Connect();
    if (c.status == 0) {
      ASSERT_FALSE(err) << err.Message();
      // The agent claimed "BLOG", but visitors reach it under the lower-case name.
      EXPECT_EQ(Visit(base::AsciiLower(c.subdomain)), "served");
      agent.Stop();
      // Waiting for the session to go, with no reservation left behind, keeps one case from
      // affecting the next.
      ASSERT_TRUE(WaitUntil([&] { return Agents() == 0; }));
      continue;
    }
    // Each refusal is checked twice: as the agent reports it, by status only, and raw, with the
    // text for the operator.
    EXPECT_EQ(err.Message(), DialRefusal(c.status));
    HttpAnswer a = RefusedUpgrade(control(), c.token, c.subdomain);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(TokensFile, Parsing) {
  using Bound = std::map<std::string, std::set<std::string>>;
  struct Case {
    const char* name;
    // The byte order mark is a literal of its own because a hex escape takes as many hex digits as
    // follow, and the "a" of "alpha" would be read as one.
    std::string text;
    std::set<std::string> unbound;
    Bound bound;
    std::string error;  // "" for none
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, {}, ""},
      {"plain lines", "alpha\nbeta\n", {"alpha", "beta"}, {}, ""},
      {"CRLF, comments, blanks, indents",
       "# tokens\r\n\r\n  alpha  \r\n\t# indented comment\r\nbeta\tshop,Blog\r\ngamma",
       {"alpha", "gamma"},
       {{"beta", {"shop", "blog"}}},
       ""},
      {"comment after the fields",
       "alpha # the laptop\nbeta wiki # the wiki\n",
       {"alpha"},
       {{"beta", {"wiki"}}},
       ""},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "alpha\n",
       {"alpha"},
       {},
       ""},
      {"same unbound token twice", "alpha\nalpha\n", {"alpha"}, {}, ""},
      {"three fields",
       "alpha\nsecret-one shop blog\n",
       {},
       {},
       "line 2: expected a token, then optionally a comma-separated list of subdomains without "
       "spaces"},
      {"invalid subdomain",
       "secret-one shop,a_b\n",
       {},
       {},
       "line 1: invalid subdomain \"a_b\": use letters, digits and inner hyphens, at most 63"},
      {"empty list entry",
       "secret-one shop,,blog\n",
       {},
       {},
       "line 1: invalid subdomain \"\": use letters, digits and inner hyphens, at most 63"},
      {"trailing comma",
       "secret-one shop,\n",
       {},
       {},
       "line 1: invalid subdomain \"\": use letters, digits and inner hyphens, at most 63"},
      {"subdomain bound twice",
       "secret-one shop\n# x\nsecret-two blog,SHOP\n",
       {},
       {},
       "line 3: subdomain \"shop\" is already bound to the token on line 1"},
      {"bound token listed again",
       "secret-one shop\nsecret-one\n",
       {},
       {},
       "line 2: the token on this line is already listed on line 1 (give all its subdomains on "
       "one line)"},
      {"control character",
       "alpha\nsecret\x01one\n",
       {},
       {},
       "line 2: the token has control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [list, err] = ParseTokens(c.text);
    // Also checks success, since an error that is not set has an empty message. The tokens at
    // fault in the failing cases all contain "secret", so a single search below covers them.
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(list.unbound, c.unbound);
    EXPECT_EQ(list.bound, c.bound);
    // A message goes to a log: it never carries the secret.
    EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  }
}

// The program reads the file at start and refuses one it cannot use, naming the line only.
TEST(TokensFile, ProgramRefusesMalformedFilesAndValues) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char dir_template[] = "/tmp/tokens-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string bad = dir + "/bad", good = dir + "/good";
  std::ofstream(bad) << "# agents\nsecret-token-1 shop\nsecret-token-2 shop\n";
  std::ofstream(good) << "secret-token-1 shop\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The last case pairs a usable tokens file with a bad duration, so only the flag can be at
  // fault.
  const std::vector<Case> cases = {
      {{"-tokens-file", bad},
       "tokens file \"" + bad +
           "\": line 3: subdomain \"shop\" is already bound to the token on "
           "line 2\n"},
      {{"-tokens-file", dir + "/missing"}, "cannot read tokens file \"" + dir + "/missing\"\n"},
      {{"-tokens-file", good, "-reserve", "soon"},
       "invalid value \"soon\" for -reserve: want a duration such as 10s or 15m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Port 0 lets the kernel choose, so a busy port cannot be the reason for the exit.
    std::vector<std::string> argv = {TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = testsupport::Process::Start(argv);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(10s), 1);
    EXPECT_NE(p->Stderr().find(c.error), std::string::npos) << p->Stderr();
    EXPECT_EQ(p->Stderr().find("secret-token"), std::string::npos) << p->Stderr();
    // The program must give up before it announces a listener.
    EXPECT_EQ(p->Stderr().find("listening"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tunnel::server
