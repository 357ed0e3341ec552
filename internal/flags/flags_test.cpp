#include "internal/flags/flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/flags/duration.hpp"

namespace tunnel::flags {
namespace {

// The agent's own option set, so the table reads like its command lines.
FlagSet AgentFlags() {
  FlagSet fs("prog");
  fs.String("server", "localhost:8001", "Tunnel server address");
  fs.String("local", "localhost:8000", "Local service address to expose");
  fs.String("subdomain", "test", "Desired subdomain");
  fs.String("token", "", "Authentication token");
  return fs;
}

constexpr char kAgentUsage[] =
    "Usage of prog:\n"
    "  -local string\n"
    "    \tLocal service address to expose (default \"localhost:8000\")\n"
    "  -server string\n"
    "    \tTunnel server address (default \"localhost:8001\")\n"
    "  -subdomain string\n"
    "    \tDesired subdomain (default \"test\")\n"
    "  -token string\n"
    "    \tAuthentication token\n";

struct Case {
  std::vector<std::string> args;
  Outcome outcome = Outcome::kOk;
  std::string error;
  // Expected values of the options that differ from their defaults; others must
  // keep defaults.
  std::map<std::string, std::string> set = {};
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParsesArgumentListsAsTheCommandLineRulesSay) {
  const std::vector<Case> cases = {
      {{}, Outcome::kOk, ""},
      {{"-token", "abc"}, Outcome::kOk, "", {{"token", "abc"}}},
      {{"--token", "abc"}, Outcome::kOk, "", {{"token", "abc"}}},
      {{"-server=x"}, Outcome::kOk, "", {{"server", "x"}}},
      {{"--server=x"}, Outcome::kOk, "", {{"server", "x"}}},
      {{"-server=a=b"}, Outcome::kOk, "", {{"server", "a=b"}}},
      // The next argument is the value whatever it looks like.
      {{"-token", "-server", "x"},
       Outcome::kOk,
       "",
       {{"token", "-server"}},
       {"x"}},
      {{"-token", "--"}, Outcome::kOk, "", {{"token", "--"}}},
      {{"-token", "-h"}, Outcome::kOk, "", {{"token", "-h"}}},
      {{"-token", ""}, Outcome::kOk, "", {{"token", ""}}},
      {{"-server", ""}, Outcome::kOk, "", {{"server", ""}}},
      {{"-token="}, Outcome::kOk, "", {{"token", ""}}},
      {{"-token", "a", "-token="}, Outcome::kOk, "", {{"token", ""}}},
      // Last value wins.
      {{"-server", "x", "--server=y", "-local", "l:1", "-subdomain", "s",
        "-token", "t"},
       Outcome::kOk,
       "",
       {{"server", "y"}, {"local", "l:1"}, {"subdomain", "s"}, {"token", "t"}}},
      // Parsing stops at the first non-option; everything after it is left
      // alone.
      {{"extra", "-token", "abc"},
       Outcome::kOk,
       "",
       {},
       {"extra", "-token", "abc"}},
      {{"-", "-token", "abc"}, Outcome::kOk, "", {}, {"-", "-token", "abc"}},
      {{"", "-token", "abc"}, Outcome::kOk, "", {}, {"", "-token", "abc"}},
      {{"-token", "a", "x", "-port"},
       Outcome::kOk,
       "",
       {{"token", "a"}},
       {"x", "-port"}},
      // A lone "--" stops parsing and is dropped.
      {{"--", "-token", "abc"}, Outcome::kOk, "", {}, {"-token", "abc"}},
      {{"-token", "a", "--", "--"}, Outcome::kOk, "", {{"token", "a"}}, {"--"}},
      // Help, with one or two dashes, also with "=" and after good options.
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"--h"}, Outcome::kHelp, ""},
      {{"-help=yes"}, Outcome::kHelp, ""},
      {{"-token", "x", "-h", "-port"}, Outcome::kHelp, ""},
      {{"-HELP"}, Outcome::kError, "flag provided but not defined: -HELP"},
      // Errors: the first one ends parsing.
      {{"-port"}, Outcome::kError, "flag provided but not defined: -port"},
      {{"--port=8080"},
       Outcome::kError,
       "flag provided but not defined: -port"},
      {{"-Server", "x"},
       Outcome::kError,
       "flag provided but not defined: -Server"},
      {{"-port", "-h"},
       Outcome::kError,
       "flag provided but not defined: -port"},
      {{"-server"}, Outcome::kError, "flag needs an argument: -server"},
      {{"-token", "a", "--local"},
       Outcome::kError,
       "flag needs an argument: -local"},
      {{"---server=x"}, Outcome::kError, "bad flag syntax: ---server=x"},
      {{"---"}, Outcome::kError, "bad flag syntax: ---"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
      {{"-="}, Outcome::kError, "bad flag syntax: -="},
      // Bytes that are not text pass through untouched.
      {{"-\xff\x01"},
       Outcome::kError,
       "flag provided but not defined: -\xff\x01"},
      {{"-server", "\xff\xfe\x01 x"},
       Outcome::kOk,
       "",
       {{"server", "\xff\xfe\x01 x"}}},
  };

  const FlagSet fs = AgentFlags();
  const std::map<std::string, std::string> defaults = {
      {"server", "localhost:8001"},
      {"local", "localhost:8000"},
      {"subdomain", "test"},
      {"token", ""}};
  for (const Case &c : cases) {
    std::string label;
    for (const auto &a : c.args)
      label += "[" + a + "] ";
    SCOPED_TRACE(label);
    ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    if (c.outcome != Outcome::kOk)
      continue;
    std::map<std::string, std::string> want = defaults;
    for (const auto &[k, v] : c.set)
      want[k] = v;
    EXPECT_EQ(r.values, want);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, UsageListsOptionsAlphabeticallyWithQuotedDefaults) {
  EXPECT_EQ(AgentFlags().Usage(), kAgentUsage);

  FlagSet odd("");
  odd.String("b", "tab\there \"q\" \\ \x01", "two\nlines");
  odd.String("a", "", "no default");
  EXPECT_EQ(odd.Usage(),
            "Usage of :\n"
            "  -a string\n"
            "    \tno default\n"
            "  -b string\n"
            "    \ttwo\n"
            "    \tlines (default \"tab\\there \\\"q\\\" \\\\ \\x01\")\n");
}

TEST(FlagSet, ReportAndExitStatusFollowTheOutcome) {
  const FlagSet fs = AgentFlags();
  struct {
    std::vector<std::string> args;
    std::string report;
    int status;
  } cases[] = {
      {{"-token", "x"}, "", 0},
      {{"--help"}, kAgentUsage, 0},
      {{"-port"},
       std::string("flag provided but not defined: -port\n") + kAgentUsage,
       2},
      {{"-server"},
       std::string("flag needs an argument: -server\n") + kAgentUsage,
       2},
      {{"---server=x"},
       std::string("bad flag syntax: ---server=x\n") + kAgentUsage,
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(fs.Report(r), c.report);
    EXPECT_EQ(FlagSet::ExitStatus(r), c.status);
  }
}

TEST(FlagSet, HugeValuesAndManyArguments) {
  const FlagSet fs = AgentFlags();
  const std::string big(1 << 20, 'v');

  ParseResult r =
      fs.Parse(std::vector<std::string>{"-token", big, "--local=" + big});
  ASSERT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(r.Get("token"), big);
  EXPECT_EQ(r.Get("local"), big);

  r = fs.Parse(std::vector<std::string>{"-" + big});
  ASSERT_EQ(r.outcome, Outcome::kError);
  EXPECT_EQ(r.error, "flag provided but not defined: -" + big);

  std::vector<std::string> many;
  for (int i = 0; i < 100000; ++i) {
    many.push_back("-subdomain");
    many.push_back(std::to_string(i));
  }
  r = fs.Parse(many);
  ASSERT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(r.Get("subdomain"), "99999");
  EXPECT_EQ(r.Get("undefined"), "");
}

using namespace std::chrono_literals;

TEST(Duration, FormatsWhatParseReadsBack) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0"},       {250ms, "250ms"},       {10s, "10s"},
      {60s, "1m"},     {90min, "1h30m"},       {1500ms, "1s500ms"},
      {3601s, "1h1s"}, {2562047h, "2562047h"},
  };
  for (const auto &[d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
    EXPECT_EQ(ParseDuration(text),
              std::chrono::duration_cast<std::chrono::milliseconds>(d))
        << text;
  }
  EXPECT_EQ(FormatDuration(1500us), "1ms"); // below a millisecond is dropped
  // Beyond what a steady clock holds, however the parts add up.
  EXPECT_EQ(ParseDuration("2562048h"), std::nullopt);
  EXPECT_EQ(ParseDuration("2562047h1h"), std::nullopt);
}

} // namespace
} // namespace tunnel::flags
