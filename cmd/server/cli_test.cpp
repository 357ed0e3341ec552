// The tunnel-server program run as an operator runs it: help and version on standard output, one
// line and a hint for a mistake on the command line, and option values that take effect.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// Runs the built server binary as a child process and compares its exit status and both output
// streams with exact expected text. The first two tests go through RunServer, which waits for the
// process to end, so they suit command lines that stop before the server listens. The last test
// starts servers that stay up, so it handles the process itself: wait for the listening line, read
// the log, then interrupt and wait for the exit. The expected messages repeat wording from the
// server's main and its option parser, so a change of text there needs the same change here.
constexpr char kServer[] = TUNNEL_SERVER_BIN;

// status stays empty when the process could not be started; an empty optional equals no number, so
// the status checks then fail too.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

// The binary's path goes in front as argv[0], which the server prints as its own name in the usage
// and in errors. That is why the tests expect kServer there. Output is read after the wait, so it
// includes what was written just before the exit.
Outcome RunServer(std::vector<std::string> args) {
  args.insert(args.begin(), kServer);
  auto p = Process::Start(args);
  if (p == nullptr) {
    ADD_FAILURE() << "cannot start " << kServer;
    return {};
  }
  Outcome run;
  run.status = p->Wait(30s);
  run.out = p->Stdout();
  run.err = p->Stderr();
  return run;
}

// Brackets keep argument boundaries visible in a failure: {"-public-tls", "no way"} gives
// "[-public-tls] [no way] ", and an empty argument still shows as "[]".
std::string Label(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

TEST(ServerCli, HelpAndVersionAnswerOnStandardOutput) {
  // Every option the server has: scripts and unit files name them.
  const std::vector<std::string> options = {
      "access-log",
      "approve-remote",
      "cluster",
      "cluster-lease",
      "cluster-prefix",
      "domain",
      "drain",
      "fd-reserve",
      "hostname",
      "idle-timeout",
      "listen",
      "log-format",
      "max-control-pending",
      "max-control-per-address",
      "max-heads",
      "max-heads-per-address",
      "max-visitors",
      "max-visitors-per-address-per-agent",
      "max-visitors-per-agent",
      "metrics-remote",
      "node",
      "pairing-pending",
      "pairing-pending-network",
      "pairing-per-minute",
      "peer-address",
      "peer-listen",
      "public",
      "public-tls",
      "raw",
      "reserve",
      "send-timeout",
      "threads",
      "tls-cert",
      "tls-key",
      "tokens-file",
      "trusted-proxy",
      "version",
  };
  // The last command line checks that help is still answered after another option has taken its
  // value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-raw", "no", "--help"}}) {
    SCOPED_TRACE(Label(args));
    const Outcome run = RunServer(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test: nothing
    // may be printed before the usage.
    EXPECT_EQ(run.out.rfind(std::string("Usage of ") + kServer + ":\n", 0), 0u) << run.out;
    for (const auto& name : options) {
      // The space after the name matters: without it "-max-heads" would be satisfied by
      // "-max-heads-per-address".
      EXPECT_NE(run.out.find("\n  -" + name + " "), std::string::npos) << name;
    }
    // Defaults come from the variables the options are bound to.
    EXPECT_NE(run.out.find("(default 127.0.0.1:8001)\n  -log-format"), std::string::npos);
    // Each pattern ties a default to its option through the option listed next: "text" belongs to
    // -log-format because -max-control-pending follows it. The usage is expected in name order, so
    // a new option sorting between two such neighbours breaks the match.
    EXPECT_NE(run.out.find("(default text)\n  -max-control-pending"), std::string::npos);
    EXPECT_NE(run.out.find("(default auto)\n  -max-heads-per-address"), std::string::npos);
    EXPECT_NE(run.out.find("(default true)\n  -raw"), std::string::npos);
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-version"}, {"-version=yes"}}) {
    SCOPED_TRACE(Label(args));
    const Outcome run = RunServer(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "tunnel-server " TUNNEL_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
}

// A value an option refuses ends the start with status 1, as any unusable setting does; a
// command line of the wrong shape (an unknown option, a missing value, a stray argument) is a
// usage error, status 2. Both get one line and the hint.
TEST(ServerCli, AMistakeGetsOneLineAndAHint) {
  // status defaults to 1, the refused value, so only the wrong-shape cases spell out 2.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int status = 1;
  };
  const std::vector<Case> cases = {
      {{"-public-tls", "no way"},
       "invalid value \"no way\" for -public-tls: want true or false (or 1/0, yes/no, on/off)"},
      {{"-access-log="},
       "invalid value \"\" for -access-log: want true or false (or 1/0, yes/no, on/off)"},
      {{"stray"}, "unexpected argument \"stray\": the server takes options only", 2},
      {{"-raw", "--", "stray"}, "unexpected argument \"stray\": the server takes options only", 2},
      {{"-raw", "yes", "stray"}, "unexpected argument \"stray\": the server takes options only", 2},
      // A boolean's value may be the next argument, so a word after a bare one is its value.
      {{"--version", "stray"},
       "invalid value \"stray\" for -version: want true or false (or 1/0, yes/no, on/off)"},
      {{"-domain", "bad domain!"},
       "invalid value \"bad domain!\" for -domain: want a DNS name: labels of letters, digits "
       "and inner hyphens, joined by dots"},
      {{"-domain", "-a.example"},
       "invalid value \"-a.example\" for -domain: want a DNS name: labels of letters, digits "
       "and inner hyphens, joined by dots"},
      {{"-domain", "example..org"},
       "invalid value \"example..org\" for -domain: want a DNS name: labels of letters, digits "
       "and inner hyphens, joined by dots"},
      {{"-hostname", "a.example,b.example:8001"},
       "invalid value \"a.example,b.example:8001\" for -hostname: \"b.example:8001\" is not a "
       "DNS name (names only, no ports)"},
      {{"-listen", "8001"},
       "invalid value \"8001\" for -listen: missing :port (want host:port, [IPv6]:port or "
       ":port)"},
      {{"-public", "127.0.0.1:80800"},
       "invalid value \"127.0.0.1:80800\" for -public: want a port from 0 to 65535"},
      {{"-threads", "257"}, "invalid value \"257\" for -threads: at most 256"},
      {{"-log-format", "xml"}, "invalid value \"xml\" for -log-format: want text, logfmt or json"},
      {{"-log-format=JSON"}, "invalid value \"JSON\" for -log-format: want text, logfmt or json"},
      {{"-max-heads", "many"}, "invalid value \"many\" for -max-heads: want a count or auto"},
      {{"-pairing-pending", "-1"}, "invalid value \"-1\" for -pairing-pending: want a count"},
      {{"-reserve", "soon"},
       "invalid value \"soon\" for -reserve: want a duration such as 10s or 15m"},
      {{"-trusted-proxy", "proxy.example"},
       "invalid value \"proxy.example\" for -trusted-proxy: invalid trusted proxy "
       "\"proxy.example\": want an address or a network such as 10.0.0.0/8"},
      {{"-cluster", "http://127.0.0.1:2379"},
       "invalid value \"http://127.0.0.1:2379\" for -cluster: want "
       "etcd=http://host:port[,http://host:port...]"},
      {{"-cluster", "etcd=http://a:2379,"},
       "invalid value \"etcd=http://a:2379,\" for -cluster: want "
       "etcd=http://host:port[,http://host:port...]"},
      {{"-port", "8001"}, "flag provided but not defined: -port", 2},
      {{"-listen"}, "flag needs an argument: -listen", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args));
    const Outcome run = RunServer(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Comparing the whole stream, not searching in it, also proves that no usage text or log line
    // comes with the error.
    EXPECT_EQ(run.err, std::string(kServer) + ": " + c.error + "\ntry '" + kServer +
                           " -h' for the options\n");
  }
}

// With a certificate, visitors speak TLS unless -public-tls says otherwise, in any of its words;
// the other values here must be taken too.
TEST(ServerCli, ValuesTakeEffect) {
  testsupport::TestCa ca({"localhost"});
  // Port 0 lets the system pick free ports, so the runs cannot clash with a server already on the
  // default ones. The certificate is given in every case because -public-tls matters only with
  // one.
  const std::vector<std::string> base = {"-listen",     "127.0.0.1:0",       "-public",
                                         "127.0.0.1:0", "-tls-cert",         ca.Server().cert_file,
                                         "-tls-key",    ca.Server().key_file};
  struct Case {
    std::vector<std::string> args;
    bool visitors_tls;
  };
  // A repeated option takes its last value: "-public-tls no" followed by a bare "-public-tls" ends
  // as true. The final case mixes upper case and a leading space into names, which the server
  // lowers and trims instead of refusing.
  const std::vector<Case> cases = {
      {{}, true},
      {{"-public-tls", "no"}, false},
      {{"-public-tls=Off", "-access-log", "0", "-log-format", "logfmt"}, false},
      {{"-public-tls", "no", "-public-tls"}, true},
      {{"-raw", "-max-heads", "auto", "-domain", "Tunnel.Example.ORG", "-reserve", "1h30m",
        "-hostname", " Pair.Example.net, other.example", "-threads", "2", "-trusted-proxy",
        "127.0.0.1,10.0.0.0/8"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args));
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Process::Start(argv);
    ASSERT_NE(p, nullptr);
    // The server logs this line after the agents' line and after its signal handlers are set, so
    // once it appears the log holds both addresses and SIGINT leads to a drain.
    ASSERT_TRUE(p->WaitForStderr("Visitors: listening", 30s)) << p->Stderr();
    const std::string log = p->Stderr();
    const std::size_t at = log.find("Visitors: listening");
    // If no newline is found, the length becomes huge and substr stops at the end of the log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // Compared as booleans, so an unexpected " (https)" fails just as a missing one does.
    EXPECT_EQ(line.ends_with(" (https)"), c.visitors_tls) << line;
    // Agents must keep TLS in every case, also where visitors get plain HTTP.
    EXPECT_NE(log.find("(wss://.../_control)"), std::string::npos) << log;
    p->Kill(SIGINT);
    // Status 0 means the drain finished and main returned; a process ended by the signal's default
    // action would not exit this way.
    EXPECT_EQ(p->Wait(30s), 0);
  }
}

}  // namespace
}  // namespace tunnel
