// The tunnel-agent program run as a user runs it: its usage text, its option errors and exit
// statuses, the start-up banner, and the reconnect loop against a server that is not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ClosedPort;
using testsupport::Process;

constexpr char kAgent[] = TUNNEL_AGENT_BIN;
constexpr char kHostedServerUrl[] = TUNNEL_HOSTED_SERVER_URL;

// The usage text, byte for byte, as the program prints it when started as kAgent.
std::string Usage() {
  return std::string("Usage of ") + kAgent +
         ":\n"
         "  -local string\n"
         "    \tLocal service address to expose (default \"localhost:8000\")\n"
         "  -server string\n"
         "    \tTunnel server address (default \"localhost:8001\")\n"
         "  -subdomain string\n"
         "    \tDesired subdomain (default \"test\")\n"
         "  -token string\n"
         "    \tAuthentication token\n";
}

// The environment of every run: no proxy can come from the machine running the tests, and both
// proxy variables point at a refused port, so a request that should go straight to a loopback
// server but wrongly takes a proxy fails, and one to a remote name never leaves the machine.
std::map<std::string, std::optional<std::string>> Env(const ClosedPort& proxy) {
  const std::string url = "http://" + proxy.Addr();
  return {
      {"HTTP_PROXY", url},           {"HTTPS_PROXY", url},        {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},  {"no_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}, {"REQUEST_METHOD", std::nullopt},
  };
}

std::unique_ptr<Process> RunAgent(std::vector<std::string> args,
                                  std::map<std::string, std::optional<std::string>> env) {
  args.insert(args.begin(), kAgent);
  auto p = Process::Start(args, env);
  EXPECT_NE(p, nullptr) << "cannot start " << kAgent;
  return p;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A log line: "YYYY/MM/DD HH:MM:SS message". Parsed by hand: std::regex recurses per character
// and overflows the stack on the long lines some cases produce.
struct LogLine {
  std::tm time{};
  std::string message;
};

std::optional<LogLine> ParseLogLine(const std::string& line) {
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  const std::size_t n = sizeof kShape - 1;
  if (line.size() < n) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) { return std::stoi(line.substr(at, len)); };
  LogLine out;
  out.time.tm_year = num(0, 4) - 1900;
  out.time.tm_mon = num(5, 2) - 1;
  out.time.tm_mday = num(8, 2);
  out.time.tm_hour = num(11, 2);
  out.time.tm_min = num(14, 2);
  out.time.tm_sec = num(17, 2);
  out.message = line.substr(n);
  return out;
}

// The log messages without their date and time prefix; a line without a well-formed prefix
// fails the test and is kept whole, so the mismatch shows.
std::vector<std::string> Messages(const std::string& stderr_text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(stderr_text)) {
    if (auto parsed = ParseLogLine(line)) {
      out.push_back(parsed->message);
    } else {
      ADD_FAILURE() << "not a log line: " << line;
      out.push_back(line);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
  return out;
}

// --- help ----------------------------------------------------------------------------------

class HelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpTest, PrintsUsageOnStderrAndExitsZero) {
  ClosedPort proxy;
  auto p = RunAgent(GetParam(), Env(proxy));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(30s), 0);
  EXPECT_EQ(p->Stderr(), Usage());
  EXPECT_EQ(p->Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, HelpTest,
    ::testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"-help"},
                      std::vector<std::string>{"--help"}, std::vector<std::string>{"--h"},
                      // a value does not turn help into an error
                      std::vector<std::string>{"-help=yes"},
                      // options before it are read, then help wins
                      std::vector<std::string>{"-token", "t", "-h"},
                      std::vector<std::string>{"-server=x", "--help", "-port"}));

// --- option errors -------------------------------------------------------------------------

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;  // the one line before the usage text
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << Join(c.args);
}

class OptionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OptionErrorTest, PrintsMessageAndUsageAndExitsTwo) {
  const ErrorCase& c = GetParam();
  ClosedPort proxy;
  auto p = RunAgent(c.args, Env(proxy));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(30s), 2) << Join(c.args);
  EXPECT_EQ(p->Stderr(), c.message + "\n" + Usage()) << Join(c.args);
  EXPECT_EQ(p->Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OptionErrorTest,
    ::testing::Values(ErrorCase{{"-port"}, "flag provided but not defined: -port"},
                      ErrorCase{{"--port=8000"}, "flag provided but not defined: -port"},
                      ErrorCase{{"-port="}, "flag provided but not defined: -port"},
                      // names are case-sensitive
                      ErrorCase{{"-Server", "x"}, "flag provided but not defined: -Server"},
                      ErrorCase{{"-token", "t", "-x=1", "-h"}, "flag provided but not defined: -x"},
                      ErrorCase{{"-server"}, "flag needs an argument: -server"},
                      ErrorCase{{"-token", "abc", "--local"}, "flag needs an argument: -local"},
                      ErrorCase{{"---server=x"}, "bad flag syntax: ---server=x"},
                      ErrorCase{{"---x"}, "bad flag syntax: ---x"},
                      ErrorCase{{"-=x"}, "bad flag syntax: -=x"},
                      ErrorCase{{"--=x"}, "bad flag syntax: --=x"},
                      ErrorCase{{"-="}, "bad flag syntax: -="},
                      // a byte that is not text is still only part of a name
                      ErrorCase{{"-\xff\x01"}, "flag provided but not defined: -\xff\x01"}));

// --- values the options take ---------------------------------------------------------------

// In a text, "{P}" stands for the refused loopback address and "{port}" for its port alone.
std::string Fill(std::string s, const ClosedPort& port) {
  if (auto at = s.find("{P}"); at != std::string::npos) s.replace(at, 3, port.Addr());
  if (auto at = s.find("{port}"); at != std::string::npos) {
    s.replace(at, 6, std::to_string(port.Port()));
  }
  return s;
}

// With a token the program goes straight from parsing to the banner, which shows the values taken.
struct BannerCase {
  std::string name;
  std::vector<std::string> args;
  std::string server;
  std::string local = "localhost:8000";
  std::string subdomain = "test";
};

void PrintTo(const BannerCase& c, std::ostream* os) {
  *os << c.name;
}

class BannerTest : public ::testing::TestWithParam<BannerCase> {};

TEST_P(BannerTest, ShowsTheValuesTaken) {
  const BannerCase& c = GetParam();
  ClosedPort refused;
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Fill(a, refused));
  auto p = RunAgent(args, Env(refused));
  ASSERT_NE(p, nullptr);

  ASSERT_TRUE(p->WaitForStderr("Subdomain: ", 30s)) << p->Stderr();
  ASSERT_TRUE(p->WaitForStderr("\n", 30s, 4));
  p->Kill();
  p->Wait(30s);
  std::vector<std::string> msgs = Messages(p->Stderr());
  ASSERT_GE(msgs.size(), 4u) << p->Stderr();
  EXPECT_EQ(msgs[0], "Starting Tunnel Agent");
  EXPECT_EQ(msgs[1], "Server:    " + Fill(c.server, refused));
  EXPECT_EQ(msgs[2], "Local App: " + c.local);
  EXPECT_EQ(msgs[3], "Subdomain: " + c.subdomain);
  // A given token means no pairing at all, and the token itself is never shown.
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("secret-1")));
}

const std::string kLong(100000, 'a');  // one argument may hold at most 128 KiB on Linux

INSTANTIATE_TEST_SUITE_P(
    Cli, BannerTest,
    ::testing::Values(
        // The default server stands for the hosted service; so does the same text given.
        BannerCase{"Defaults", {"-token", "secret-1"}, kHostedServerUrl},
        BannerCase{"DefaultServerGiven",
                   {"-server", "localhost:8001", "-token", "secret-1"},
                   kHostedServerUrl},
        BannerCase{"NearDefaultUnchanged",
                   {"-server", "LOCALHOST:8001", "-token", "secret-1"},
                   "LOCALHOST:8001"},
        BannerCase{"TrailingSlashUnchanged",
                   {"-server=localhost:8001/", "-token=secret-1"},
                   "localhost:8001/"},
        BannerCase{"SchemeUnchanged",
                   {"-server=http://localhost:8001", "-token=secret-1"},
                   "http://localhost:8001"},
        BannerCase{
            "AllFourBothForms",
            {"--server={P}", "-local", "127.0.0.1:3000", "--subdomain", "myapp", "-token=secret-1"},
            "{P}",
            "127.0.0.1:3000",
            "myapp"},
        BannerCase{"LastValueWins",
                   {"-subdomain", "a", "-token", "secret-1", "--subdomain=b", "-subdomain", "c"},
                   kHostedServerUrl,
                   "localhost:8000",
                   "c"},
        // The next argument is the value whatever it looks like.
        BannerCase{"ValueLooksLikeFlag",
                   {"-token", "secret-1", "-local", "-subdomain", "-subdomain", "--"},
                   kHostedServerUrl,
                   "-subdomain",
                   "--"},
        // The token is the text "-server"; x stops parsing, so the server keeps its default.
        BannerCase{"TokenIsDashServer", {"-token", "-server", "x"}, kHostedServerUrl},
        BannerCase{"EqualsSplitsAtFirst",
                   {"-token=secret-1", "-subdomain=a=b", "-local="},
                   kHostedServerUrl,
                   "",
                   "a=b"},
        // Parsing stops at the first non-option; the rest is ignored, even a bad option.
        BannerCase{
            "StopsAtWord", {"-token", "secret-1", "extra", "-subdomain", "nope"}, kHostedServerUrl},
        BannerCase{
            "StopsAtLoneDash", {"-token", "secret-1", "-", "-subdomain", "nope"}, kHostedServerUrl},
        BannerCase{"StopsAtDoubleDash",
                   {"-token", "secret-1", "--", "-subdomain", "nope"},
                   kHostedServerUrl},
        BannerCase{
            "StopsBeforeBadFlag", {"-token", "secret-1", "x", "---bad", "-port"}, kHostedServerUrl},
        BannerCase{"LongValue",
                   {"-token", "secret-1", "-subdomain", kLong},
                   kHostedServerUrl,
                   "localhost:8000",
                   kLong}),
    [](const ::testing::TestParamInfo<BannerCase>& info) { return info.param.name; });

// Without a token the program announces pairing first, against the server's HTTP(S) base.
struct PairingCase {
  std::string name;
  std::vector<std::string> args;
  std::string base;
};

void PrintTo(const PairingCase& c, std::ostream* os) {
  *os << c.name;
}

class PairingLineTest : public ::testing::TestWithParam<PairingCase> {};

TEST_P(PairingLineTest, AnnouncesPairingBeforeAnything) {
  const PairingCase& c = GetParam();
  ClosedPort refused;
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Fill(a, refused));
  auto p = RunAgent(args, Env(refused));
  ASSERT_NE(p, nullptr);

  // Pairing goes on for as long as the server takes; only its announcement matters here.
  ASSERT_TRUE(p->WaitForStderr(" to pair...\n", 30s)) << p->Stderr();
  p->Kill();
  p->Wait(30s);
  std::vector<std::string> msgs = Messages(p->Stderr());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0], "No token provided. Connecting to " + Fill(c.base, refused) + " to pair...");
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("Starting Tunnel Agent")));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, PairingLineTest,
    ::testing::Values(
        // The base is the server with https:// in front unless it begins with "http".
        PairingCase{"Defaults", {}, kHostedServerUrl},
        PairingCase{"HostPort", {"-server", "h:9000"}, "https://h:9000"},
        PairingCase{"Http", {"-server", "http://{P}"}, "http://{P}"},
        PairingCase{"EmptyToken", {"-token=", "-server", "https://h"}, "https://h"},
        PairingCase{"WordBeforeToken", {"extra", "-token", "abc"}, kHostedServerUrl},
        PairingCase{"EmptyArgBeforeToken", {"", "-token", "abc"}, kHostedServerUrl},
        PairingCase{"DashBeforeToken", {"-", "-token", "abc"}, kHostedServerUrl}),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return info.param.name; });

// --- the reconnect loop --------------------------------------------------------------------
//
// The agent with a token against a server address where nothing listens.

TEST(CliReconnect, LogsErrorHintAndRetriesEveryFiveSeconds) {
  ClosedPort refused;
  // A zone five and a half hours east of UTC: the log must show local time, not UTC.
  auto env = Env(refused);
  env["TZ"] = "TST-05:30";
  auto p = RunAgent({"-server", refused.Addr(), "-token", "secret-1", "-subdomain", "web"}, env);
  ASSERT_NE(p, nullptr);

  ASSERT_TRUE(p->WaitForStderr("Reconnecting in 5 seconds...\n", 60s)) << p->Stderr();
  const auto first_pause = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->WaitForStderr("/_control...\n", 30s, 2)) << p->Stderr();
  const auto second_attempt = std::chrono::steady_clock::now();
  p->Kill();
  p->Wait(30s);

  // The pause is 5 seconds; allow for the delay in seeing the first line.
  EXPECT_GE(second_attempt - first_pause, 4500ms);
  EXPECT_LE(second_attempt - first_pause, 30s);

  const std::vector<std::string> msgs = Messages(p->Stderr());
  ASSERT_GE(msgs.size(), 9u) << p->Stderr();
  EXPECT_EQ(msgs[0], "Starting Tunnel Agent");
  EXPECT_EQ(msgs[1], "Server:    " + refused.Addr());
  EXPECT_EQ(msgs[2], "Local App: localhost:8000");
  EXPECT_EQ(msgs[3], "Subdomain: web");
  const std::string connecting = "Connecting to ws://" + refused.Addr() + "/_control...";
  EXPECT_EQ(msgs[4], connecting);
  EXPECT_THAT(msgs[5], ::testing::StartsWith("Agent error: failed to dial server: failed to "
                                             "WebSocket dial: failed to send handshake request: "));
  EXPECT_EQ(msgs[6],
            "Hint: If you are trying to connect to a remote server, make sure to use the -server "
            "flag (e.g., -server wss://tunnel.example.com)");
  EXPECT_EQ(msgs[7], "Reconnecting in 5 seconds...");
  EXPECT_EQ(msgs[8], connecting);
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("secret-1")));

  // Every line carries the local date and time of when it was written.
  const std::time_t now = std::time(nullptr) + 5 * 3600 + 30 * 60;
  std::tm expected{};
  ::gmtime_r(&now, &expected);
  for (const std::string& line : Lines(p->Stderr())) {
    std::optional<LogLine> parsed = ParseLogLine(line);
    ASSERT_TRUE(parsed) << line;
    std::tm logged = parsed->time;
    const double age = std::difftime(::timegm(&expected), ::timegm(&logged));
    EXPECT_TRUE(age >= 0 && age < 120) << line << " is " << age << " s off local time";
  }
}

// The hint is only for addresses with 127.0.0.1 in them, and the scheme picks ws:// or wss://.
struct HintCase {
  std::string name;
  std::string server;
  std::string control;  // the control URL shown before the attempt
  bool hint;
};

void PrintTo(const HintCase& c, std::ostream* os) {
  *os << c.name;
}

class DialHintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(DialHintTest, HintOnlyForLoopbackAddress) {
  const HintCase& c = GetParam();
  ClosedPort refused;
  auto fill = [&](const std::string& s) { return Fill(s, refused); };
  auto p = RunAgent({"-token", "secret-1", "-server", fill(c.server)}, Env(refused));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForStderr("Reconnecting in 5 seconds...\n", 60s)) << p->Stderr();
  p->Kill();
  p->Wait(30s);

  const std::vector<std::string> msgs = Messages(p->Stderr());
  ASSERT_GE(msgs.size(), 7u) << p->Stderr();
  EXPECT_EQ(msgs[4], "Connecting to " + fill(c.control) + "...");
  EXPECT_THAT(msgs[5], ::testing::StartsWith("Agent error: failed to dial server: "));
  if (c.hint) {
    ASSERT_GE(msgs.size(), 8u);
    EXPECT_THAT(msgs[6], ::testing::StartsWith("Hint: "));
    EXPECT_EQ(msgs[7], "Reconnecting in 5 seconds...");
  } else {
    EXPECT_EQ(msgs[6], "Reconnecting in 5 seconds...");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DialHintTest,
    ::testing::Values(HintCase{"HttpLoopback", "http://{P}", "ws://{P}/_control", true},
                      HintCase{"WssLoopback", "wss://{P}", "wss://{P}/_control", true},
                      HintCase{"Localhost", "localhost:{port}", "ws://localhost:{port}/_control",
                               false}),
    [](const ::testing::TestParamInfo<HintCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tunnel
