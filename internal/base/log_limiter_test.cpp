/*
 * Feeds a LogLimiter time points of its own choosing, so burst, count and refill are checked
 * without sleeping, and reads the result from a sink that collects the lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/log.hpp"

namespace tunnel::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// The sink holds a pointer to this object, so the destructor has to take it out again before lines
// goes away.
class Captured {
 public:
  Captured() {
    SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~Captured() { SetLogSink({}); }
  std::vector<std::string> lines;
};

TEST(LogLimiterTest, AFloodBecomesABurstThenACountThenTheRate) {
  Captured log;
  LogLimiter limiter("[WARN] x: ", 3, 2);
  const auto t0 = LogLimiter::Clock::now();
  // All calls carry the same t0, so nothing is earned back between them: 3 pass and 1000 - 3 = 997
  // are counted.
  for (int i = 0; i < 1000; ++i) limiter.Log("line " + std::to_string(i), t0);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(limiter.Suppressed(), 997u);
  // Half a second at two lines a second earns one more line, preceded by the count.
  limiter.Log("later", t0 + 500ms);
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_THAT(log.lines[3], EndsWith("[WARN] x: 997 similar log lines suppressed\n"));
  EXPECT_THAT(log.lines[4], EndsWith(" later\n"));
  // The one line earned by t0 + 500ms went to "later", so this one is held back and Flush reports
  // it.
  limiter.Log("dropped", t0 + 500ms);
  limiter.Flush();
  EXPECT_THAT(log.lines.back(), EndsWith("[WARN] x: 1 similar log lines suppressed\n"));
  limiter.Flush();  // nothing more to report
  EXPECT_EQ(log.lines.size(), 6u);
}

}  // namespace
}  // namespace tunnel::base
