/*
 * Exercises the option parser and the duration helpers, mostly with tables of argument lists and
 * expected results. One group of tests uses plain string options and compares the parsed texts,
 * the leftover arguments, the messages and the usage text. The other binds typed options to the
 * fields of a struct, parses, and compares that struct with a second one changed by hand from the
 * same defaults. Because the options write through pointers and references into the struct, it has
 * to stay alive while the option set is used. Messages and usage are compared in full, so a change
 * of wording in the parser must be made here too.
 */
#include "internal/flags/flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/flags/duration.hpp"

namespace tunnel::flags {
namespace {

// The agent's own option set, so the table reads like its command lines.
FlagSet AgentFlags() {
  // The definitions are deliberately usable out of order: the usage text expected below lists
  // local before server, because the set sorts by name.
  FlagSet fs("prog");
  fs.String("server", "localhost:8001", "Tunnel server address");
  fs.String("local", "localhost:8000", "Local service address to expose");
  fs.String("subdomain", "test", "Desired subdomain");
  fs.String("token", "", "Authentication token");
  return fs;
}

// The whole usage text of AgentFlags, shared by the usage and report tests. The token option has
// an empty default, so its line ends without a "(default ...)" part.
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

// One command line and what parsing it should give. For rows that expect help or an error, only
// outcome and error are compared, so set and rest can be left out.
struct Case {
  std::vector<std::string> args;
  Outcome outcome = Outcome::kOk;
  std::string error;
  // Expected values of the options that differ from their defaults; others must keep defaults.
  std::map<std::string, std::string> set = {};
  std::vector<std::string> rest = {};
};

// Runs each row through the same constant option set. Parse keeps its state in the result it
// returns, so no row can influence the next.
TEST(FlagSet, ParsesArgumentListsAsTheCommandLineRulesSay) {
  const std::vector<Case> cases = {
      {{}, Outcome::kOk, ""},
      {{"-token", "abc"}, Outcome::kOk, "", {{"token", "abc"}}},
      {{"--token", "abc"}, Outcome::kOk, "", {{"token", "abc"}}},
      {{"-server=x"}, Outcome::kOk, "", {{"server", "x"}}},
      {{"--server=x"}, Outcome::kOk, "", {{"server", "x"}}},
      {{"-server=a=b"}, Outcome::kOk, "", {{"server", "a=b"}}},
      // The next argument is the value whatever it looks like.
      {{"-token", "-server", "x"}, Outcome::kOk, "", {{"token", "-server"}}, {"x"}},
      {{"-token", "--"}, Outcome::kOk, "", {{"token", "--"}}},
      {{"-token", "-h"}, Outcome::kOk, "", {{"token", "-h"}}},
      {{"-token", ""}, Outcome::kOk, "", {{"token", ""}}},
      {{"-server", ""}, Outcome::kOk, "", {{"server", ""}}},
      {{"-token="}, Outcome::kOk, "", {{"token", ""}}},
      {{"-token", "a", "-token="}, Outcome::kOk, "", {{"token", ""}}},
      // Last value wins.
      {{"-server", "x", "--server=y", "-local", "l:1", "-subdomain", "s", "-token", "t"},
       Outcome::kOk,
       "",
       {{"server", "y"}, {"local", "l:1"}, {"subdomain", "s"}, {"token", "t"}}},
      // Parsing stops at the first non-option; everything after it is left alone.
      {{"extra", "-token", "abc"}, Outcome::kOk, "", {}, {"extra", "-token", "abc"}},
      {{"-", "-token", "abc"}, Outcome::kOk, "", {}, {"-", "-token", "abc"}},
      {{"", "-token", "abc"}, Outcome::kOk, "", {}, {"", "-token", "abc"}},
      {{"-token", "a", "x", "-port"}, Outcome::kOk, "", {{"token", "a"}}, {"x", "-port"}},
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
      {{"--port=8080"}, Outcome::kError, "flag provided but not defined: -port"},
      {{"-Server", "x"}, Outcome::kError, "flag provided but not defined: -Server"},
      {{"-port", "-h"}, Outcome::kError, "flag provided but not defined: -port"},
      {{"-server"}, Outcome::kError, "flag needs an argument: -server"},
      {{"-token", "a", "--local"}, Outcome::kError, "flag needs an argument: -local"},
      {{"---server=x"}, Outcome::kError, "bad flag syntax: ---server=x"},
      {{"---"}, Outcome::kError, "bad flag syntax: ---"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
      {{"-="}, Outcome::kError, "bad flag syntax: -="},
      // Bytes that are not text pass through untouched.
      {{"-\xff\x01"}, Outcome::kError, "flag provided but not defined: -\xff\x01"},
      {{"-server", "\xff\xfe\x01 x"}, Outcome::kOk, "", {{"server", "\xff\xfe\x01 x"}}},
  };

  const FlagSet fs = AgentFlags();
  // Repeats the defaults from AgentFlags by hand; a default changed there has to be changed here
  // as well.
  const std::map<std::string, std::string> defaults = {{"server", "localhost:8001"},
                                                       {"local", "localhost:8000"},
                                                       {"subdomain", "test"},
                                                       {"token", ""}};
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep empty arguments and inner spaces visible in the label: the arguments "-token"
    // and "" show as "[-token] []".
    for (const auto& a : c.args) label += "[" + a + "] ";
    // Adds the command line to each failure reported in this pass of the loop; without it a failed
    // row could not be told from its neighbours.
    SCOPED_TRACE(label);
    ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // After help or an error, values may hold what was read before the stop, as for "-token x -h",
    // so they are not compared with the defaults.
    if (c.outcome != Outcome::kOk) continue;
    // Lays the row's changes over the defaults and compares the whole map, which also catches an
    // option that changed when it should not have.
    std::map<std::string, std::string> want = defaults;
    for (const auto& [k, v] : c.set) want[k] = v;
    EXPECT_EQ(r.values, want);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, UsageListsOptionsAlphabeticallyWithQuotedDefaults) {
  EXPECT_EQ(AgentFlags().Usage(), kAgentUsage);

  // An empty program name leaves "Usage of :". Option b is defined before a to show that the order
  // comes from the names, and its default holds a tab, quotes, a backslash and a control byte to
  // show that each is escaped in the output. Its two-line usage checks that the second line gets
  // the same indent.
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

// Help and an error both produce the usage text, but help ends with status 0 and an error with 2;
// an error also puts its message on a line before the usage.
TEST(FlagSet, ReportAndExitStatusFollowTheOutcome) {
  const FlagSet fs = AgentFlags();
  struct {
    std::vector<std::string> args;
    std::string report;
    int status;
  } cases[] = {
      {{"-token", "x"}, "", 0},
      {{"--help"}, kAgentUsage, 0},
      {{"-port"}, std::string("flag provided but not defined: -port\n") + kAgentUsage, 2},
      {{"-server"}, std::string("flag needs an argument: -server\n") + kAgentUsage, 2},
      {{"---server=x"}, std::string("bad flag syntax: ---server=x\n") + kAgentUsage, 2},
  };
  for (const auto& c : cases) {
    // Takes the first argument as the label, so each row needs at least one argument.
    SCOPED_TRACE(c.args.front());
    ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(fs.Report(r), c.report);
    // ExitStatus is static: it needs only the result, whereas Report needs the option set to build
    // the usage.
    EXPECT_EQ(FlagSet::ExitStatus(r), c.status);
  }
}

TEST(FlagSet, HugeValuesAndManyArguments) {
  const FlagSet fs = AgentFlags();
  // One mebibyte of text (1 << 20 is 1048576 characters), used as a value in both spellings and
  // then as an unknown option name.
  const std::string big(1 << 20, 'v');

  // The temporary vector lives until the call returns. That is long enough, since the result holds
  // its own copies of the texts.
  ParseResult r = fs.Parse(std::vector<std::string>{"-token", big, "--local=" + big});
  // ASSERT rather than EXPECT: after a wrong outcome the test stops here instead of printing
  // megabyte-long mismatches.
  ASSERT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(r.Get("token"), big);
  EXPECT_EQ(r.Get("local"), big);

  // The message must carry the whole name, not a shortened one.
  r = fs.Parse(std::vector<std::string>{"-" + big});
  ASSERT_EQ(r.outcome, Outcome::kError);
  EXPECT_EQ(r.error, "flag provided but not defined: -" + big);

  std::vector<std::string> many;
  // Builds 200000 arguments that set the same option 100000 times, from "0" to "99999"; the last
  // one must win.
  for (int i = 0; i < 100000; ++i) {
    many.push_back("-subdomain");
    many.push_back(std::to_string(i));
  }
  r = fs.Parse(many);
  ASSERT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(r.Get("subdomain"), "99999");
  // A name that was never defined reads as empty text rather than failing.
  EXPECT_EQ(r.Get("undefined"), "");
}

// --- typed options ---------------------------------------------------------------------------

using namespace std::chrono_literals;

// The largest std::size_t, above kMaxCount, so a number on the command line cannot produce it;
// only the word "auto" can.
constexpr std::size_t kAuto = static_cast<std::size_t>(-1);

// The variables a program binds its typed options to; their values here are the defaults.
struct Bound {
  bool on = false;
  bool tls = true;
  std::size_t count = 5;
  std::size_t heads = kAuto;
  std::size_t threads = 0;
  // Shown as "1m30s" in the usage: 90000 ms holds one minute, and the remaining 30000 ms make 30
  // seconds.
  std::chrono::steady_clock::duration wait = 90s;
  std::string name = "localhost";
  std::string plain;
  std::string addr = "127.0.0.1:8001";
  std::vector<std::string> list;
};

// One line per variable, so that a mismatch shows which one differs.
std::string Show(const Bound& b) {
  // Each item gets its own brackets, so an empty list and a list with one empty item look
  // different.
  std::string list;
  for (const auto& item : b.list) list += "[" + item + "]";
  // Flags print as 0 or 1, and the wait prints in nanoseconds so that no difference is rounded
  // away. A field added to Bound must be added here too, or the comparison will not notice it.
  return "on=" + std::to_string(b.on) + "\ntls=" + std::to_string(b.tls) +
         "\ncount=" + std::to_string(b.count) + "\nheads=" + std::to_string(b.heads) +
         "\nthreads=" + std::to_string(b.threads) +
         "\nwait=" + std::to_string(std::chrono::nanoseconds(b.wait).count()) +
         "ns\nname=" + b.name + "\nplain=" + b.plain + "\naddr=" + b.addr + "\nlist=" + list + "\n";
}

// Binds an option to each field of b. The set is returned by value, but its closures keep pointing
// at b, which must therefore outlive it; the defaults are read from b during this call.
FlagSet TypedFlags(Bound& b) {
  FlagSet fs("prog");
  fs.BoolVar("on", &b.on, "turn it on");
  fs.BoolVar("tls", &b.tls, "speak TLS");
  fs.CountVar("count", &b.count, "how many");
  // Only words is given, so max keeps its default of kMaxCount; the threads option below does the
  // reverse and has no words.
  fs.CountVar("heads", &b.heads, "heads at once", {.words = {{"auto", kAuto}}});
  fs.CountVar("threads", &b.threads, "threads", {.max = 256});
  fs.DurationVar("wait", &b.wait, "how long");
  fs.StringVar("name", &b.name, "a name", [](std::string& v) -> std::string {
    if (v.find(' ') != std::string::npos) return "no spaces";
    // Rewrites the value in place, which is what reaches the variable. The cast to unsigned char
    // is needed because tolower is undefined for negative values other than EOF, and char may be
    // signed.
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "";
  });
  fs.StringVar("plain", &b.plain, "anything");
  fs.AddressVar("addr", &b.addr, "where to listen");
  fs.Var(
      "list", "list", "",
      [&b](const std::string& text) -> std::string {
        // Refusing before the list is cleared leaves the earlier items in place when the value is
        // bad.
        if (text.find(';') != std::string::npos) return "separate with commas";
        // Clearing first makes a repeated option replace the list instead of adding to it.
        b.list.clear();
        // The loop also runs when pos equals the size, so "a," gives "a" and an empty item, and
        // empty text gives one empty item.
        for (std::size_t pos = 0; pos <= text.size();) {
          // find returns npos when no comma is left, and min turns that into the end of the text.
          // For "a,b" the steps are pos 0 with comma 1, then pos 2 with comma 3, then pos 4, which
          // ends the loop.
          const std::size_t comma = std::min(text.find(',', pos), text.size());
          b.list.push_back(text.substr(pos, comma - pos));
          pos = comma + 1;
        }
        return "";
      },
      "names");
  return fs;
}

// Each row parses into a fresh Bound, so what an earlier row wrote cannot leak into the next one's
// defaults or results.
TEST(FlagSet, TypedOptionsCheckTheirValuesAndWriteTheirVariables) {
  struct Case {
    std::vector<std::string> args;
    std::string error;                   // "" when the arguments are good
    // Applied to a second, untouched Bound to build the expected state; for rows that expect an
    // error it is not called.
    std::function<void(Bound&)> change;  // what a good line changes from the defaults
    std::vector<std::string> rest = {};
  };
  // The endings shared by many messages start at the colon, so a row adds only the value and the
  // option name in front.
  const std::string kWantBool = ": want true or false (or 1/0, yes/no, on/off)";
  const std::string kWantDuration = ": want a duration such as 10s or 15m";
  const std::string kWantPort = ": want a port from 0 to 65535";
  // For rows where the variables end as they began, including those that set a value and then set
  // it back, such as "-tls off -tls on".
  auto none = [](Bound&) {};
  const std::vector<Case> cases = {
      {{}, "", none},
      // Booleans: the usual words in any case, after "=" or as the next argument.
      {{"-tls", "no"}, "", [](Bound& b) { b.tls = false; }},
      {{"-tls=OFF"}, "", [](Bound& b) { b.tls = false; }},
      {{"--tls", "0"}, "", [](Bound& b) { b.tls = false; }},
      {{"-tls", "False"}, "", [](Bound& b) { b.tls = false; }},
      {{"-tls", "off", "-tls", "on"}, "", none},
      {{"-on", "Yes"}, "", [](Bound& b) { b.on = true; }},
      {{"-on=1"}, "", [](Bound& b) { b.on = true; }},
      {{"-on", "TRUE"}, "", [](Bound& b) { b.on = true; }},
      // A bare boolean means true at the end or before another option or "--".
      {{"-on"}, "", [](Bound& b) { b.on = true; }},
      {{"-on", "-tls", "no"},
       "",
       [](Bound& b) {
         b.on = true;
         b.tls = false;
       }},
      {{"-on", "--", "x"}, "", [](Bound& b) { b.on = true; }, {"x"}},
      {{"-on", "-"}, "", [](Bound& b) { b.on = true; }, {"-"}},
      {{"-on", "-x"}, "flag provided but not defined: -x", none},
      // Any other next argument is its value, and must be one.
      {{"-tls", "no way"}, "invalid value \"no way\" for -tls" + kWantBool, none},
      {{"-on", "x"}, "invalid value \"x\" for -on" + kWantBool, none},
      {{"-on", ""}, "invalid value \"\" for -on" + kWantBool, none},
      {{"-on="}, "invalid value \"\" for -on" + kWantBool, none},
      {{"-on", "2"}, "invalid value \"2\" for -on" + kWantBool, none},
      {{"-on", "y"}, "invalid value \"y\" for -on" + kWantBool, none},
      // Counts: whole numbers up to their limit, words where defined.
      {{"-count", "0"}, "", [](Bound& b) { b.count = 0; }},
      {{"-count", "007"}, "", [](Bound& b) { b.count = 7; }},
      {{"-count=1000000000"}, "", [](Bound& b) { b.count = 1'000'000'000; }},
      {{"-threads", "256"}, "", [](Bound& b) { b.threads = 256; }},
      {{"-heads", "12"}, "", [](Bound& b) { b.heads = 12; }},
      {{"-heads", "12", "-heads", "AUTO"}, "", none},
      {{"-count", "1000000001"},
       "invalid value \"1000000001\" for -count: at most 1000000000",
       none},
      {{"-count", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for -count: at most 1000000000",
       none},
      {{"-threads", "257"}, "invalid value \"257\" for -threads: at most 256", none},
      {{"-count", "-1"}, "invalid value \"-1\" for -count: want a count", none},
      {{"-count", "ten"}, "invalid value \"ten\" for -count: want a count", none},
      {{"-count", "+1"}, "invalid value \"+1\" for -count: want a count", none},
      {{"-count", " 1"}, "invalid value \" 1\" for -count: want a count", none},
      {{"-count="}, "invalid value \"\" for -count: want a count", none},
      {{"-count", "auto"}, "invalid value \"auto\" for -count: want a count", none},
      {{"-heads", "automatic"},
       "invalid value \"automatic\" for -heads: want a count or auto",
       none},
      {{"-count"}, "flag needs an argument: -count", none},
      // Durations: numbers with units, a bare number is seconds.
      {{"-wait", "15m"}, "", [](Bound& b) { b.wait = 15min; }},
      {{"-wait", "10s"}, "", [](Bound& b) { b.wait = 10s; }},
      {{"-wait", "250ms"}, "", [](Bound& b) { b.wait = 250ms; }},
      {{"-wait", "1h30m"}, "", [](Bound& b) { b.wait = 90min; }},
      {{"-wait", "7"}, "", [](Bound& b) { b.wait = 7s; }},
      {{"-wait", "0"}, "", [](Bound& b) { b.wait = 0s; }},
      {{"-wait", "2562047h"}, "", [](Bound& b) { b.wait = 2562047h; }},
      {{"-wait", "2562048h"}, "invalid value \"2562048h\" for -wait" + kWantDuration, none},
      {{"-wait", "soon"}, "invalid value \"soon\" for -wait" + kWantDuration, none},
      {{"-wait", "5x"}, "invalid value \"5x\" for -wait" + kWantDuration, none},
      {{"-wait", "m"}, "invalid value \"m\" for -wait" + kWantDuration, none},
      {{"-wait", "-1s"}, "invalid value \"-1s\" for -wait" + kWantDuration, none},
      {{"-wait", "1.5s"}, "invalid value \"1.5s\" for -wait" + kWantDuration, none},
      {{"-wait", "10 s"}, "invalid value \"10 s\" for -wait" + kWantDuration, none},
      {{"-wait", "1000000000"}, "invalid value \"1000000000\" for -wait" + kWantDuration, none},
      {{"-wait="}, "invalid value \"\" for -wait" + kWantDuration, none},
      // Strings: anything, unless their check refuses it; the check may rewrite the value.
      {{"-name", "Shop.Example"}, "", [](Bound& b) { b.name = "shop.example"; }},
      {{"-name", "a b"}, "invalid value \"a b\" for -name: no spaces", none},
      {{"-plain", "-on"}, "", [](Bound& b) { b.plain = "-on"; }},
      {{"-name", ""}, "", [](Bound& b) { b.name = ""; }},
      // Addresses to listen on.
      {{"-addr", "localhost:0"}, "", [](Bound& b) { b.addr = "localhost:0"; }},
      {{"-addr", ":8080"}, "", [](Bound& b) { b.addr = ":8080"; }},
      {{"-addr", "0.0.0.0:65535"}, "", [](Bound& b) { b.addr = "0.0.0.0:65535"; }},
      {{"-addr", "[::1]:443"}, "", [](Bound& b) { b.addr = "[::1]:443"; }},
      {{"-addr", "[::]:0"}, "", [](Bound& b) { b.addr = "[::]:0"; }},
      {{"-addr", "8080"},
       "invalid value \"8080\" for -addr: missing :port (want host:port, [IPv6]:port or :port)",
       none},
      {{"-addr", "127.0.0.1:"}, "invalid value \"127.0.0.1:\" for -addr" + kWantPort, none},
      {{"-addr", "127.0.0.1:65536"},
       "invalid value \"127.0.0.1:65536\" for -addr" + kWantPort,
       none},
      {{"-addr", ":000080"}, "invalid value \":000080\" for -addr" + kWantPort, none},
      {{"-addr", ":-1"}, "invalid value \":-1\" for -addr" + kWantPort, none},
      {{"-addr", "[::1]:http"}, "invalid value \"[::1]:http\" for -addr" + kWantPort, none},
      {{"-addr", "::1:80"},
       "invalid value \"::1:80\" for -addr: an IPv6 address goes in brackets, as in [::1]:8080",
       none},
      {{"-addr", "[::1]"}, "invalid value \"[::1]\" for -addr: missing :port after ]", none},
      {{"-addr", "[::1:80"},
       "invalid value \"[::1:80\" for -addr: missing ] after the IPv6 address",
       none},
      {{"-addr", "[nope]:80"},
       "invalid value \"[nope]:80\" for -addr: want an IPv6 address between [ and ]",
       none},
      {{"-addr", "my host:80"},
       "invalid value \"my host:80\" for -addr: want a host name or IPv4 address before :port",
       none},
      // The program's own kinds: its setter reads the value or says why not.
      {{"-list", "a,b"},
       "",
       [](Bound& b) {
         b.list = {"a", "b"};
       }},
      {{"-list", "a;b"}, "invalid value \"a;b\" for -list: separate with commas", none},
      // The first bad value ends parsing.
      {{"-count", "x", "-tls", "maybe"}, "invalid value \"x\" for -count: want a count", none},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    Bound got;
    // The option set is a temporary that goes away after this statement; the values remain because
    // they were written into got.
    ParseResult r = TypedFlags(got).Parse(c.args);
    EXPECT_EQ(r.error, c.error);
    // An error row stops before the variables are compared, since options read before the error
    // keep their effect: "-on -x" fails at -x with on already true.
    if (!c.error.empty()) {
      EXPECT_EQ(r.outcome, Outcome::kError);
      continue;
    }
    EXPECT_EQ(r.outcome, Outcome::kOk);
    Bound want;
    c.change(want);
    // Comparing the printed forms checks all fields at once, so a value written to the wrong
    // variable shows up as well.
    EXPECT_EQ(Show(got), Show(want));
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, UsageShowsTypedDefaultsFromTheVariablesAsDefined) {
  // Strings show quoted, the other kinds bare; heads shows its word instead of the number behind
  // it. The options list and plain have empty defaults and show none.
  constexpr char kUsage[] =
      "Usage of prog:\n"
      "  -addr address\n"
      "    \twhere to listen (default 127.0.0.1:8001)\n"
      "  -count count\n"
      "    \thow many (default 5)\n"
      "  -heads count\n"
      "    \theads at once (default auto)\n"
      "  -list list\n"
      "    \tnames\n"
      "  -name string\n"
      "    \ta name (default \"localhost\")\n"
      "  -on bool\n"
      "    \tturn it on (default false)\n"
      "  -plain string\n"
      "    \tanything\n"
      "  -threads count\n"
      "    \tthreads (default 0)\n"
      "  -tls bool\n"
      "    \tspeak TLS (default true)\n"
      "  -wait duration\n"
      "    \thow long (default 1m30s)\n";
  Bound b;
  const FlagSet fs = TypedFlags(b);
  // Taken before parsing, as the reference for the same comparison after the variables have
  // changed.
  EXPECT_EQ(fs.Usage(), kUsage);
  // Values read before a help request change the variables, not the defaults shown.
  ParseResult r = fs.Parse(std::vector<std::string>{"-on", "-wait", "5s", "-heads", "3", "-h"});
  // The bare -on takes no value because "-wait" begins with a dash, so all three options are read
  // before -h stops the parser.
  EXPECT_EQ(r.outcome, Outcome::kHelp);
  EXPECT_TRUE(b.on);
  // The default texts were stored when the options were defined, so on still shows false although
  // b.on is now true.
  EXPECT_EQ(fs.Usage(), kUsage);
}

// Checks both directions on the same rows: the exact text first, then that reading it gives the
// duration back. For 90min, 5400000 ms holds one hour and leaves 1800000 ms, which is 30 minutes,
// hence "1h30m".
TEST(Duration, FormatsWhatParseReadsBack) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0"},        {250ms, "250ms"},    {10s, "10s"},    {60s, "1m"},
      {90min, "1h30m"}, {1500ms, "1s500ms"}, {3601s, "1h1s"}, {2562047h, "2562047h"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
    // The rows hold nanoseconds while the parser gives milliseconds, so the expected side is
    // converted; the rows are whole milliseconds and lose nothing.
    EXPECT_EQ(ParseDuration(text), std::chrono::duration_cast<std::chrono::milliseconds>(d))
        << text;
  }
  EXPECT_EQ(FormatDuration(1500us), "1ms");  // below a millisecond is dropped
  // Beyond what a steady clock holds, however the parts add up.
  EXPECT_EQ(ParseDuration("2562048h"), std::nullopt);
  // The limit is checked after each part is added. 2562047h is 9223369200000 ms and fits under
  // 9223372036854, but one more hour makes 9223372800000 and is refused.
  EXPECT_EQ(ParseDuration("2562047h1h"), std::nullopt);
}

// Calls the parser without an option set, so a failure here points at the reading of durations and
// not at the handling of arguments.
TEST(Duration, ParsesUnitsAndBareSeconds) {
  struct Case {
    std::string text;
    // Holds nullopt where the text must be refused, which keeps a refusal apart from a good zero:
    // "0" gives 0ms, empty text gives nothing.
    std::optional<std::chrono::milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"15m", 15min},      {"10s", 10s},
      {"250ms", 250ms},    {"1h30m", 90min},
      {"7", 7s},           {"0", 0ms},
      {"", std::nullopt},  {"5x", std::nullopt},
      {"m", std::nullopt}, {"-1s", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is added to the failure message, since the compared durations alone would not tell
    // which row failed.
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tunnel::flags
