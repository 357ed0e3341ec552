// The tunnel-server program: its TLS options and thread count, refusals of unusable key material,
// the lines it announces its addresses with, and a clean stop on Ctrl-C.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/server/test_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

using namespace testing;
using testsupport::Process;

// Port 0 makes the system pick a free port for each listener, so runs do not collide; a test that
// needs the real port reads it from the log. The extra options go after these defaults.
std::vector<std::string> Command(std::vector<std::string> extra) {
  std::vector<std::string> argv = {TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public",
                                   "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Each case starts a fresh process that must exit with status 1 by itself and name the exact cause
// on stderr.
TEST(Program, RefusesUnusableTlsFiles) {
  testsupport::TestCa ca({"localhost"});
  // Issued by the same test CA but with a key of its own, so the mismatch case pairs two files
  // that each load and differ only in the key.
  auto other = ca.Issue({"localhost"}, "other");
  const std::string cert = ca.Server().cert_file, key = ca.Server().key_file;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The expected texts end in a newline where the whole message is fixed. The missing-file case
  // stops after the colon, leaving the reason that follows open.
  const std::vector<Case> cases = {
      {{"-tls-cert", cert}, "TLS needs both a certificate and a key file\n"},
      {{"-tls-key", key}, "TLS needs both a certificate and a key file\n"},
      {{"-tls-cert", cert, "-tls-key", other.key_file},
       "TLS key \"" + other.key_file + "\" does not match the certificate \"" + cert + "\"\n"},
      {{"-tls-cert", ca.Dir() + "/missing.pem", "-tls-key", key},
       "failed to load TLS certificate \"" + ca.Dir() + "/missing.pem\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = Process::Start(Command(c.args));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(10s), 1);
    EXPECT_NE(p->Stderr().find(c.error), std::string::npos) << p->Stderr();
    // A refusal has to come before any address is announced.
    EXPECT_EQ(p->Stderr().find("listening"), std::string::npos);
  }
}

TEST(Program, RefusesTooManyThreads) {
  // One past the limit of 256, the smallest value that must be refused.
  auto p = Process::Start(Command({"-threads", "257"}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_NE(p->Stderr().find("invalid value \"257\" for -threads: at most 256"), std::string::npos)
      << p->Stderr();
}

TEST(Program, ServesTlsAndStopsOnInterrupt) {
  testsupport::TestCa ca({"localhost", "127.0.0.1"});
  // More threads than this machine has cores: the stop must hold with visitors' loops idle.
  auto p = Process::Start(Command(
      {"-tls-cert", ca.Server().cert_file, "-tls-key", ca.Server().key_file, "-threads", "3"}));
  ASSERT_NE(p, nullptr);
  // The visitors' line is awaited because the agents' line, searched for in the same copy of the
  // log below, is expected to be out by then.
  ASSERT_TRUE(p->WaitForStderr("Visitors: listening", 10s)) << p->Stderr();
  // The matches in m are iterators into this string, so it has to be a named copy that outlives
  // them.
  const std::string log = p->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("Agents: listening on 127\\.0\\.0\\.1:([0-9]+) \\(wss://\\.\\.\\./_control\\)\n")))
      << log;
  // Taken out of m now, since the search for the visitors' line overwrites it.
  const auto control = static_cast<std::uint16_t>(std::stoi(m[1]));
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex("Visitors: listening on 127\\.0\\.0\\.1:([0-9]+) \\(https\\)\n")))
      << log;
  // Log lines start with an RFC 3339 time stamp in UTC, to the millisecond.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z Agents: ")))
      << log;

  // Connection: close lets the exchange end with the answer, and Content-Length: 0 gives the POST
  // an explicit empty body.
  auto [init, end] = RunFor(TlsExchange(
      control, ca.CaFile(),
      "POST /api/auth/device/init HTTP/1.1\r\nHost: localhost:" + std::to_string(control) +
          "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(ParseAnswer(init).status, 200) << init;
  // The address handed to the user must carry the https scheme and the port the request named in
  // its Host header.
  EXPECT_NE(init.find("https://localhost:" + std::to_string(control) + "/device"),
            std::string::npos);

  // Interrupted after a real exchange, the server must still exit by itself with status 0 within
  // the ten seconds.
  p->Kill(SIGINT);
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_NE(p->Stderr().find("Shutting down"), std::string::npos);
}

}  // namespace
}  // namespace tunnel::server
