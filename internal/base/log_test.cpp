#include "internal/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tunnel::base {
namespace {

const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

TEST(Log, PrefixAndSingleLineFeed) {
  std::string a = FormatLogLine("hello");
  std::string b = FormatLogLine("hello\n");
  // Each line has its own time stamp and the two may fall on either side of a second, so the
  // lines are compared behind their stamps; each stamp is checked on its own.
  for (const std::string& line : {a, b}) {
    ASSERT_EQ(line.back(), '\n');
    std::string body = line.substr(0, line.size() - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m, kLine)) << line;
    EXPECT_EQ(m[1], "hello");
  }
  constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  EXPECT_EQ(a.substr(kStamp), b.substr(kStamp));
}

// Many threads logging long lines into one pipe-like file: every line must come out whole.
TEST(Log, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/logtestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(1000 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log(payload);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 80);
    std::string body = m[1];
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body, std::string(body.size(), body[0]));
    EXPECT_EQ(body.size(), 1000u + (body[0] - 'a') * 37u);
    ++count;
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tunnel::base
