// What the server keeps across restarts and changes while running: the state file (whole or
// refused), the tokens pairing handed out (listed, revoked, expired), reservations that outlive
// the process, the tokens file and certificate read again, and the health pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/registry/local_registry.hpp"
#include "internal/server/server.hpp"
#include "internal/server/state/state_file.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

SavedState SampleState() {
  const auto t = WallClock::time_point(std::chrono::seconds(1'800'000'000));
  SavedState s;
  s.tokens.push_back({TokenDigestOf("paired-1"), t, t + 1h, "app"});
  s.tokens.push_back({TokenDigestOf("paired-2"), t, t, ""});
  s.held.push_back({"app", TokenDigestOf("paired-1"), std::nullopt});
  s.held.push_back({"blog", TokenDigestOf("paired-2"), t + 30s});
  return s;
}

TEST(StateFile, SavesWholeAndReadsBack) {
  TempDir dir;
  StateFile file(dir.path() + "/sub");  // made on first use
  auto [empty, err0] = file.Load();
  ASSERT_FALSE(err0) << err0.Message();
  EXPECT_TRUE(empty.tokens.empty() && empty.held.empty());

  ASSERT_FALSE(file.Save(SampleState()));
  auto [back, err] = file.Load();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(EncodeState(back), EncodeState(SampleState()));
  EXPECT_FALSE(fs::exists(file.Path() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only digests are written, never a token.
  EXPECT_EQ(ReadFile(file.Path()).find("paired-1"), std::string::npos);
}

// A file that is not whole or not ours stops the start: an empty set in its place would cut off
// every paired device without a word.
TEST(StateFile, DamagedFilesAreRefused) {
  const std::string good = EncodeState(SampleState());
  for (const std::string& text :
       {good.substr(0, good.size() / 2), std::string(""), std::string("[]"),
        std::string(R"({"version":2,"tokens":[],"held":[]})"),
        std::string(R"({"version":1,"tokens":{},"held":[]})"),
        std::string(R"({"version":1,"tokens":[{"digest":"abc","issued":1,"last_used":1,)"
                    R"("subdomain":""}],"held":[]})"),
        std::string(R"({"version":1,"tokens":[],"held":[{"subdomain":"a","digest":")") +
            std::string(64, 'f') + R"(","until":"soon"}]})"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    WriteFile(dir.File(StateFile::kName), text);
    auto [state, err] = StateFile(dir.path()).Load();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("is damaged"), std::string::npos) << err.Message();
  }
}

std::shared_ptr<Agent> AgentOf(LocalRegistry& registry, const std::string& token,
                               const std::string& subdomain) {
  auto agent = std::make_shared<Agent>();
  agent->subdomain = subdomain;
  agent->token_digest = registry.TokenDigest(token);
  return agent;
}

TEST(IssuedTokens, ListedRevokedAndExpired) {
  LocalRegistry registry(60s, 90 * 24h);
  int urgent = 0, later = 0;
  registry.OnChange([&](bool now) { ++(now ? urgent : later); });
  registry.AddToken("paired-1");
  registry.AddToken("paired-2");
  EXPECT_EQ(urgent, 2);
  ASSERT_NE(registry.TokenDigest("paired-1"), "");

  auto agent = AgentOf(registry, "paired-1", "app");
  ASSERT_EQ(registry.Claim(agent).status, 0);
  registry.StartServing(agent);
  auto issued = registry.Issued();
  ASSERT_EQ(issued.size(), 2u);
  const auto& mine = issued[0].id == TokenId(TokenDigestOf("paired-1")) ? issued[0] : issued[1];
  EXPECT_TRUE(mine.connected);
  EXPECT_EQ(mine.token.subdomain, "app");

  bool found = false;
  auto gone = registry.Revoke(mine.id, found);
  EXPECT_TRUE(found);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], agent);
  EXPECT_EQ(registry.TokenDigest("paired-1"), "");
  EXPECT_NE(registry.TokenDigest("paired-2"), "");
  (void)registry.Revoke("000000000000", found);
  EXPECT_FALSE(found);
  registry.Left(agent);
  // The revoked token keeps no reservation: another token may take the subdomain at once.
  EXPECT_EQ(registry.Claim(AgentOf(registry, "paired-2", "app")).status, 0);

  // Unused beyond the expiry: refused and forgotten; a token in use does not expire.
  LocalRegistry short_lived(60s, 1ns);
  short_lived.AddToken("old");
  EXPECT_EQ(short_lived.TokenDigest("old"), "");
  EXPECT_TRUE(short_lived.Issued().empty());
  EXPECT_TRUE(short_lived.Snapshot().tokens.empty());
}

// What a restart gives back: the tokens, the subdomains held for agents that were connected
// (a whole reserve period from the start) and reservations that had not run out.
TEST(IssuedTokens, SnapshotAndRestore) {
  LocalRegistry before(60s, 90 * 24h);
  before.AddToken("paired-1");
  auto agent = AgentOf(before, "paired-1", "app");
  ASSERT_EQ(before.Claim(agent).status, 0);
  before.StartServing(agent);
  SavedState state = before.Snapshot();
  ASSERT_EQ(state.tokens.size(), 1u);
  ASSERT_EQ(state.held.size(), 1u);
  EXPECT_FALSE(state.held[0].until);
  state.held.push_back({"gone", TokenDigestOf("paired-1"), WallClock::now() - 1s});
  state.held.push_back({"blog", TokenDigestOf("paired-1"), WallClock::now() + 1h});

  LocalRegistry after(60s, 90 * 24h);
  (void)after.SetFileTokens({"file-token"}, {});
  after.Restore(state);
  ASSERT_NE(after.TokenDigest("paired-1"), "");
  EXPECT_EQ(after.Claim(AgentOf(after, "file-token", "app")).reason, "subdomain_reserved");
  EXPECT_EQ(after.Claim(AgentOf(after, "file-token", "blog")).reason, "subdomain_reserved");
  EXPECT_EQ(after.Claim(AgentOf(after, "file-token", "gone")).status, 0);
  EXPECT_EQ(after.Claim(AgentOf(after, "paired-1", "app")).status, 0);
}

constexpr char kToken[] = "state-token-1";
constexpr char kOtherToken[] = "state-token-2";

std::string ControlUrl(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/_control";
}

Options StateOptions(const TempDir& dir) {
  Options o;
  o.tokens_file = dir.File("tokens");
  WriteFile(o.tokens_file, std::string(kToken) + "\n" + kOtherToken + "\n");
  o.tokens = {kToken, kOtherToken};
  o.state_dir = dir.File("state");
  return o;
}

// A restart is no window for a takeover: the subdomain of an agent connected when the server
// went down stays its token's.
TEST(ServerState, ReservationsSurviveARestart) {
  TempDir dir;
  Service one(Say("one"));
  {
    ThreadedServer server(StateOptions(dir));
    TestAgent agent(ControlUrl(server.control_port()), "app", kToken, one.Addr());
    ASSERT_FALSE(agent.Connect());
    ASSERT_TRUE(WaitUntil([&] {
      return ReadFile(dir.File("state/state.json")).find("\"app\"") != std::string::npos;
    }));
  }
  ThreadedServer server(StateOptions(dir));
  TestAgent other(ControlUrl(server.control_port()), "app", kOtherToken, one.Addr());
  EXPECT_NE(other.Connect().Message().find("409"), std::string::npos);
  TestAgent same(ControlUrl(server.control_port()), "app", kToken, one.Addr());
  base::Error err = same.Connect();
  EXPECT_FALSE(err) << err.Message();
}

TEST(ServerState, DamagedStateStopsTheStart) {
  TempDir dir;
  Options o = StateOptions(dir);
  fs::create_directory(o.state_dir);
  WriteFile(o.state_dir + "/state.json", "{\"version\":1,\"tok");
  Loops loops(1);
  auto server = std::make_shared<Server>(loops, o);
  base::Error err = server->Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is damaged"), std::string::npos) << err.Message();
}

// A token taken out of the tokens file ends its agent's connection on reload; a reload that
// cannot read the file changes nothing.
TEST(ServerState, ReloadDropsTokensTakenOutOfTheFile) {
  TempDir dir;
  LogCapture log;
  Options o = StateOptions(dir);
  ThreadedServer server(o);
  Service one(Say("one")), two(Say("two"));
  TestAgent first(ControlUrl(server.control_port()), "one", kToken, one.Addr());
  TestAgent second(ControlUrl(server.control_port()), "two", kOtherToken, two.Addr());
  ASSERT_FALSE(first.Connect());
  ASSERT_FALSE(second.Connect());
  ASSERT_TRUE(WaitUntil([&] { return server.server().AgentCount() == 2; }));

  fs::remove(o.tokens_file);
  EXPECT_TRUE(server.server().Reload());
  EXPECT_EQ(server.server().AgentCount(), 2);

  WriteFile(o.tokens_file, std::string(kOtherToken) + "\n");
  base::Error err = server.server().Reload();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(WaitUntil([&] { return server.server().AgentCount() == 1; }));
  EXPECT_NE(log.Text().find("Disconnecting the agent for subdomain \"one\": its token is no "
                            "longer in the tokens file"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(first.Connect().Message().find("401"), std::string::npos);
  EXPECT_EQ(
      RunFor(Exchange(server.public_port(), "GET / HTTP/1.1\r\nHost: two.localhost\r\n\r\n", true)),
      "two");
}

// The certificate is read again: new handshakes see the new one; a key that does not match
// keeps the old pair.
TEST(ServerState, ReloadTakesANewCertificate) {
  TempDir dir;
  testsupport::TestCa ca;
  Options o = StateOptions(dir);
  o.tls_cert_file = dir.File("cert.pem");
  o.tls_key_file = dir.File("key.pem");
  WriteFile(o.tls_cert_file, ca.Server().cert_pem);
  WriteFile(o.tls_key_file, ca.Server().key_pem);
  ThreadedServer server(o);
  auto served = [&] {
    auto [answer, ec] = RunFor(
        TlsExchange(server.control_port(), ca.CaFile(),
                    "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    return std::pair{ParseAnswer(answer).status, ec};
  };
  EXPECT_EQ(served().first, 200);

  const testsupport::IssuedCert renewed = ca.Issue({"localhost", "127.0.0.1"}, "renewed");
  WriteFile(o.tls_cert_file, renewed.cert_pem);
  EXPECT_TRUE(server.server().Reload());  // the old key does not match the new certificate
  EXPECT_EQ(served().first, 200);
  WriteFile(o.tls_key_file, renewed.key_pem);
  base::Error err = server.server().Reload();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(served().first, 200);
}

TEST(ServerState, HealthAndReadiness) {
  Options o;
  ThreadedServer server(o);
  const std::uint16_t port = server.control_port();
  EXPECT_EQ(Request(port, "GET", "/healthz").status, 200);
  HttpAnswer ready = Request(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(Request(port, "POST", "/readyz").status, 405);

  // A drain closes the port: a load balancer's next check finds it gone.
  server.RunOnServer([](Server& s) { asio::co_spawn(s.executor(), s.Drain(), asio::detached); });
  EXPECT_TRUE(WaitUntil([&] {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::socket fresh(io);
    fresh.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return ec.failed();
  }));
}

TEST(ServerState, TokensPageIsForThisMachineOnly) {
  Options o;
  o.trusted_proxies = TrustedProxies::Parse("127.0.0.1").first;
  ThreadedServer server(o);
  const std::uint16_t port = server.control_port();
  HttpAnswer list = Request(port, "GET", "/_admin/tokens");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "# id issued last_used subdomain connected\n");
  EXPECT_EQ(Request(port, "DELETE", "/_admin/tokens/0123456789ab").status, 404);
  EXPECT_EQ(Request(port, "POST", "/_admin/tokens/0123456789ab").status, 405);
  // Through the operator's proxy, from elsewhere.
  EXPECT_EQ(Request(port, "GET", "/_admin/tokens", "", "X-Forwarded-For: 192.0.2.7\r\n").status,
            403);
}

}  // namespace
}  // namespace tunnel::server
