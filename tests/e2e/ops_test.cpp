// The server as an operator runs it for months, with the built programs: its state file stays
// whole whenever the process is killed, SIGHUP takes a renewed certificate while downloads go on,
// and plain HTTP sent to its HTTPS port is told so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/registry/local_registry.hpp"
#include "internal/server/state/state_file.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::uint16_t PortFromLog(const std::string& log, const std::string& which) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(which + ": listening on [0-9.]+:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Runs a shell command, returns its standard output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Every start writes the state once; killed at any instant of that write (or of the start around
// it), the next start finds the whole file, old or new, never a torn one.
TEST(Ops, StateFileStaysWholeThroughKills) {
  TempDir dir;
  const std::string state_dir = dir.File("state");
  // Many tokens, so that a write takes long enough to be hit: several MB of state.
  server::SavedState state;
  const auto now = server::WallClock::now();
  constexpr std::size_t kTokens = 40000;
  for (std::size_t i = 0; i < kTokens; ++i) {
    state.tokens.push_back(
        {server::TokenDigestOf("token-" + std::to_string(i)), now, now, "sub" + std::to_string(i)});
  }
  fs::create_directory(state_dir);
  ASSERT_FALSE(server::StateFile(state_dir).Save(state));

  const std::string temp = state_dir + "/state.json.tmp";
  int mid_write = 0;  // kills that left the temporary file behind: they hit a write
  for (int round = 0; round < 200; ++round) {
    fs::remove(temp);
    auto p = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0",
                             "-state-dir", state_dir});
    ASSERT_NE(p, nullptr);
    if (round % 2 == 0) {
      // Into the write: as soon as its file appears, give it a few milliseconds more.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(temp) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::microseconds((round * 1361) % 6000));
    } else {
      // Anywhere in the start: reading, writing, listening.
      std::this_thread::sleep_for(std::chrono::milliseconds((round * 37) % 400));
    }
    p->Kill(SIGKILL);
    p->Wait(10s);
    const std::string err = p->Stderr();
    ASSERT_EQ(err.find("damaged"), std::string::npos) << "round " << round << ": " << err;
    if (fs::exists(temp)) ++mid_write;
  }
  auto [back, err] = server::StateFile(state_dir).Load();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.tokens.size(), kTokens);
  EXPECT_GT(mid_write, 0);
  auto p = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0",
                           "-state-dir", state_dir});
  ASSERT_TRUE(p->WaitForStderr("Visitors: listening", 60s)) << p->Stderr();
}

// The hidden form value on a page of the verification site.
std::string FormToken(const std::string& page) {
  std::smatch m;
  static const std::regex re("name=\"form_token\" value=\"([0-9a-f]+)\"");
  return std::regex_search(page, m, re) ? std::string(m[1]) : "";
}

// Approves user_code on the verification page as a person's browser would: the code typed into
// the form, then Approve on the device's details.
std::string ApproveOnPage(std::uint16_t port, const std::string& user_code) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/device";
  const std::string post =
      "curl -s --noproxy '*' -H 'Origin: http://127.0.0.1:" + std::to_string(port) +
      "' -H 'Sec-Fetch-Site: same-origin' ";
  const std::string details =
      Shell(post + "--data 'form_token=" + FormToken(Shell("curl -s --noproxy '*' " + base)) +
            "&user_code=" + user_code + "' " + base);
  return Shell(post + "--data 'form_token=" + FormToken(details) + "&decision=approve' " + base);
}

// A paired device keeps working across a restart of the server, even one that was killed: its
// token was written down before the device got it.
TEST(Ops, PairedAgentReconnectsAfterARestartWithoutPairingAgain) {
  TempDir dir;
  const std::string state_dir = dir.File("state");
  testsupport::HttpServer local;
  local.Script("/", {testsupport::HttpReply{.body = "hello"}});
  auto start = [&](const std::string& listen) {
    auto p = Process::Start(
        {TUNNEL_SERVER_BIN, "-listen", listen, "-public", "127.0.0.1:0", "-state-dir", state_dir});
    EXPECT_TRUE(p->WaitForStderr("Visitors: listening", 20s)) << p->Stderr();
    return p;
  };
  auto server = start("127.0.0.1:0");
  const auto control = PortFromLog(server->Stderr(), "Agents");
  auto agent = Process::Start(
      {TUNNEL_AGENT_BIN, "-server", "http://127.0.0.1:" + std::to_string(control), "-local",
       "127.0.0.1:" + std::to_string(local.port()), "-subdomain", "paired"},
      {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}});
  ASSERT_TRUE(agent->WaitForStdout("2. Enter this code: ", 20s)) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout("\n", 5s));
  std::smatch m;
  const std::string out = agent->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Enter this code: ([^\n]+)\n")));
  const std::string approved = ApproveOnPage(control, m[1]);
  ASSERT_NE(approved.find("<h1>Device approved</h1>"), std::string::npos) << approved;
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 30s)) << agent->Stderr();

  server->Kill(SIGKILL);
  server->Wait(10s);
  auto again = start("127.0.0.1:" + std::to_string(control));
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 30s, 2)) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("status code 101 but got 401"), std::string::npos)
      << agent->Stderr();
  EXPECT_EQ(agent->Stdout().find("Device Pairing Required"),
            agent->Stdout().rfind("Device Pairing Required"));
  const std::string list =
      Shell("curl -s --noproxy '*' http://127.0.0.1:" + std::to_string(control) + "/_admin/tokens");
  EXPECT_NE(list.find(" paired yes\n"), std::string::npos) << list;
}

// The serial number of the certificate a fresh handshake on port gets.
std::string SerialSeen(std::uint16_t port) {
  return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername e2e.localhost </dev/null 2>/dev/null | openssl x509 -noout -serial");
}

std::string SerialOf(const std::string& cert_file) {
  return Shell("openssl x509 -noout -serial -in " + cert_file);
}

// A renewed certificate is taken on SIGHUP while a visitor downloads over HTTPS: the download
// ends whole, new handshakes see the new certificate, and a reload with a key that does not
// match keeps the server as it was.
TEST(Ops, SighupTakesARenewedCertificateDuringADownload) {
  TempDir dir;
  testsupport::TestCa ca({"localhost", "127.0.0.1", "e2e.localhost"});
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  WriteFile(cert, ca.Server().cert_pem);
  WriteFile(key, ca.Server().key_pem);
  WriteFile(dir.File("tokens"), "ops-token\n");

  std::string body(48 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  testsupport::HttpServer local;
  local.Script("/big", {testsupport::HttpReply{.body = body}});
  local.Script("/small", {testsupport::HttpReply{.body = "small"}});

  auto server =
      Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0",
                      "-tokens-file", dir.File("tokens"), "-tls-cert", cert, "-tls-key", key});
  ASSERT_TRUE(server->WaitForStderr("Visitors: listening", 20s)) << server->Stderr();
  const auto control = PortFromLog(server->Stderr(), "Agents");
  const auto visitors = PortFromLog(server->Stderr(), "Visitors");
  auto agent = Process::Start(
      {TUNNEL_AGENT_BIN, "-server", "https://localhost:" + std::to_string(control), "-local",
       "127.0.0.1:" + std::to_string(local.port()), "-subdomain", "e2e", "-token", "ops-token"},
      {{"SSL_CERT_FILE", ca.CaFile()},
       {"HTTPS_PROXY", std::nullopt},
       {"https_proxy", std::nullopt}});
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  ASSERT_TRUE(server->WaitForStderr("https://e2e.localhost:" + std::to_string(visitors) + "/", 10s))
      << server->Stderr();

  const std::string url = "https://e2e.localhost:" + std::to_string(visitors);
  const std::string curl = "curl -s --noproxy '*' --cacert " + ca.CaFile() +
                           " --resolve e2e.localhost:" + std::to_string(visitors) + ":127.0.0.1 ";
  const std::string first = SerialOf(cert);
  EXPECT_EQ(SerialSeen(visitors), first);

  // A slow download, in flight across the reload.
  std::string downloaded;
  std::thread download([&] { downloaded = Shell(curl + "--limit-rate 16M " + url + "/big"); });
  std::this_thread::sleep_for(700ms);
  const testsupport::IssuedCert renewed =
      ca.Issue({"localhost", "127.0.0.1", "e2e.localhost"}, "renewed");
  WriteFile(cert, renewed.cert_pem);
  WriteFile(key, renewed.key_pem);
  server->Kill(SIGHUP);
  ASSERT_TRUE(
      server->WaitForStderr("Reloaded the tokens file and the TLS certificate and key", 10s))
      << server->Stderr();
  EXPECT_EQ(SerialSeen(visitors), SerialOf(cert));
  EXPECT_NE(SerialOf(cert), first);
  EXPECT_EQ(Shell(curl + url + "/small"), "small");

  // A key of another certificate: refused, and the server keeps serving with what it had.
  WriteFile(key, ca.Server().key_pem);
  server->Kill(SIGHUP);
  ASSERT_TRUE(
      server->WaitForStderr("Reload failed, keeping the previous configuration: TLS key", 10s))
      << server->Stderr();
  EXPECT_EQ(SerialSeen(visitors), SerialOf(cert));
  EXPECT_EQ(Shell(curl + url + "/small"), "small");

  download.join();
  EXPECT_EQ(downloaded.size(), body.size());
  EXPECT_TRUE(downloaded == body);
  EXPECT_NE(agent->Stderr().find("Tunnel established!"), std::string::npos);
  EXPECT_EQ(agent->Stderr().find("Agent error"), std::string::npos) << agent->Stderr();

  // Plain HTTP on the HTTPS port: a 400 that says what to do.
  const std::string plain =
      Shell("curl -s --noproxy '*' -i http://127.0.0.1:" + std::to_string(visitors) + "/");
  EXPECT_NE(plain.find("400 Bad Request"), std::string::npos) << plain;
  EXPECT_NE(plain.find("use an https:// address"), std::string::npos) << plain;
}

}  // namespace
}  // namespace tunnel
