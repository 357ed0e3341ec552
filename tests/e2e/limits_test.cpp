// The agent started as a desktop session starts programs: soft limit 1024 on open files, a much
// higher hard limit. It must take the hard limit for itself, silently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/process.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// "Max open files            20000                20000                files" -> soft, hard.
std::pair<std::string, std::string> OpenFileLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(Limits, AgentRaisesItsSoftOpenFileLimitToTheHardOne) {
  // Nothing listens on port 1: the agent keeps retrying, which is all this test needs.
  auto agent = testsupport::Process::Start({"/usr/bin/prlimit", "--nofile=1024:20000", "--",
                                            TUNNEL_AGENT_BIN, "-server", "127.0.0.1:1", "-token",
                                            "t", "-subdomain", "limits"});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Connecting to", 20s)) << agent->Stderr();
  auto [soft, hard] = OpenFileLimits(agent->pid());
  EXPECT_EQ(hard, "20000");
  EXPECT_EQ(soft, "20000");
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr("open files limit")));
}

}  // namespace
}  // namespace tunnel
