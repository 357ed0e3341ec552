// The tunnel-server program as a log collector and a Prometheus scraper see it: after real
// visitor traffic through a real agent, every line of -log-format json is one JSON object with
// the access fields typed, a fatal error says its level, and promtool finds nothing to object to
// in the /metrics page, every family of which has samples.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/server/test_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

using namespace testing;
using testsupport::Process;
namespace json = boost::json;

constexpr char kToken[] = "telemetry-test-token-1";
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::regex kRfc3339Utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

// A folder of its own for the files a run needs, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/telemetry-testXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
  }

 private:
  std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of one series in a scrape, as its text.
std::string SampleText(const std::string& scrape, const std::string& series) {
  for (const std::string& line : Lines(scrape)) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "";
}

TEST(Telemetry, JsonLogAndAMetricsPagePromtoolAccepts) {
  ScratchDir dir;
  const std::string tokens = dir.Write("tokens", std::string(kToken) + "\n");
  auto server = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public",
                                "127.0.0.1:0", "-tokens-file", tokens, "-log-format", "json"});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->WaitForStderr("Visitors: listening", 30s)) << server->Stderr();
  std::smatch m;
  const std::string start = server->Stderr();
  ASSERT_TRUE(
      std::regex_search(start, m, std::regex("Agents: listening on 127\\.0\\.0\\.1:(\\d+)")))
      << start;
  const auto control = static_cast<std::uint16_t>(std::stoi(m[1]));
  ASSERT_TRUE(
      std::regex_search(start, m, std::regex("Visitors: listening on 127\\.0\\.0\\.1:(\\d+)")))
      << start;
  const auto visitors = static_cast<std::uint16_t>(std::stoi(m[1]));

  // Traffic that fills every family: a visitor served, one refused (no such agent), and one
  // whose Host a log line must escape.
  Service backend(Say(kAnswer));
  TestAgent agent("ws://127.0.0.1:" + std::to_string(control) + "/_control", "app", kToken,
                  backend.Addr());
  ASSERT_FALSE(agent.Connect());
  const std::string served = "GET /answer HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
  EXPECT_EQ(RunFor(Exchange(visitors, served, true)), kAnswer);
  EXPECT_EQ(ParseAnswer(RunFor(Exchange(visitors,
                                        "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n", true)))
                .status,
            502);
  RunFor(Exchange(visitors, "GET / HTTP/1.1\r\nHost: we\"ird\\.localhost\r\n\r\n", true));
  ASSERT_TRUE(server->WaitForStderr("\"msg\":\"access\"", 30s, 3)) << server->Stderr();

  const HttpAnswer page = Request(control, "GET", "/metrics");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string scrape = page.body;
  EXPECT_EQ(SampleText(scrape, "tunnel_build_info{version=\"" TUNNEL_VERSION "\"}"), "1");
  EXPECT_EQ(SampleText(scrape, "tunnel_visitor_connection_duration_seconds_count"), "3") << scrape;
  EXPECT_EQ(SampleText(scrape, "tunnel_visitor_connection_duration_seconds_bucket{le=\"+Inf\"}"),
            "3");
  for (const char* family : {"process_start_time_seconds", "process_cpu_seconds_total",
                             "process_max_fds", "process_open_fds", "tunnel_refusals_total"}) {
    EXPECT_NE(scrape.find("\n" + std::string(family)), std::string::npos) << family;
  }
  // Every family the page declares has a sample.
  for (const std::string& line : Lines(scrape)) {
    if (!line.starts_with("# TYPE ")) continue;
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    EXPECT_TRUE(std::regex_search(scrape, std::regex("\n" + name + "(_bucket|_sum|_count)?[{ ]")))
        << name;
  }

  // promtool reads the page as Prometheus would, and lints it: any remark fails the test.
  const std::string page_file = dir.Write("metrics.txt", scrape);
  auto check =
      Process::Start({"/bin/sh", "-c", "exec promtool check metrics < \"$1\"", "sh", page_file});
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->Wait(60s), 0)
      << "promtool (from Debian's prometheus package, scripts/install-deps.sh installs it): "
      << check->Stdout() << check->Stderr();
  EXPECT_EQ(check->Stdout() + check->Stderr(), "");

  agent.Stop();
  server->Kill(SIGINT);
  EXPECT_EQ(server->Wait(30s), 0);
  const std::string log = server->Stderr();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  int access = 0;
  for (const std::string& line : Lines(log)) {
    SCOPED_TRACE(line);
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(v.is_object());
    const json::object& o = v.as_object();
    ASSERT_TRUE(o.contains("time") && o.at("time").is_string());
    EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()), kRfc3339Utc));
    EXPECT_EQ(o.at("level"), "info");
    ASSERT_TRUE(o.contains("msg") && o.at("msg").is_string());
    if (o.at("msg") != "access") continue;
    ++access;
    for (const char* number : {"to_agent", "to_visitor", "ms"}) {
      EXPECT_TRUE(o.contains(number) && o.at(number).is_int64()) << number;
    }
    for (const char* text : {"sub", "peer", "end"}) {
      EXPECT_TRUE(o.contains(text) && o.at(text).is_string()) << text;
    }
    if (o.at("sub") == "app") {
      EXPECT_EQ(o.at("to_agent").as_int64(), static_cast<std::int64_t>(served.size()));
      EXPECT_EQ(o.at("to_visitor").as_int64(), static_cast<std::int64_t>(std::strlen(kAnswer)));
      EXPECT_EQ(o.at("end"), "clean");
    }
  }
  EXPECT_EQ(access, 3);
}

// A start that fails says so at the level error, in the form asked for.
TEST(Telemetry, FatalLineCarriesLevelError) {
  testsupport::TestCa ca({"localhost"});
  auto p = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0",
                           "-log-format", "logfmt", "-tls-cert", ca.Server().cert_file});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(30s), 1);
  EXPECT_TRUE(std::regex_search(
      p->Stderr(), std::regex("(^|\n)time=\\S+Z level=error msg=\"TLS needs both a certificate "
                              "and a key file\"\n")))
      << p->Stderr();
}

}  // namespace
}  // namespace tunnel::server
