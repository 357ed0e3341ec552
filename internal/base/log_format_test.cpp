// The server's log forms read back as a collector reads them: each line parsed (JSON with
// Boost.JSON, logfmt by its quoting rules, text by its time stamp), for a plain event and an
// access event, for values a peer may choose, and through the limiter. The agent's local form
// is checked beside them, unchanged.
#include "internal/base/log_format.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"

namespace tunnel::base {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// 2026-12-17T21:40:05.123Z
const std::chrono::system_clock::time_point kWhen =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 21h + 40min + 5s + 123ms;
constexpr char kStamp[] = "2026-12-17T21:40:05.123Z";

using Pairs = std::map<std::string, std::string>;

// A logfmt line as a reader takes it: key=value pairs split by spaces, a value bare up to the
// next space or a quoted string with JSON's escapes. nullopt when the line does not read so, or
// when a key repeats.
std::optional<Pairs> ParseLogfmt(std::string_view line) {
  Pairs out;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t eq = line.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key(line.substr(at, eq - at));
    if (key.empty() || key.find_first_of(" \"") != std::string::npos) return std::nullopt;
    at = eq + 1;
    std::string value;
    if (at < line.size() && line[at] == '"') {
      std::size_t end = at + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      if (end >= line.size()) return std::nullopt;
      boost::system::error_code ec;
      json::value v = json::parse(line.substr(at, end + 1 - at), ec);
      if (ec || !v.is_string()) return std::nullopt;
      value = std::string(v.as_string());
      at = end + 1;
      if (at < line.size() && line[at] != ' ') return std::nullopt;
    } else {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      value = std::string(line.substr(at, end - at));
      if (value.find_first_of("\"=") != std::string::npos) return std::nullopt;
      at = end;
    }
    if (!out.emplace(key, value).second) return std::nullopt;
  }
  return out;
}

// Everything a JSON line says, with numbers as their text and a mark of which values were
// numbers; nullopt when it is no single JSON object.
struct JsonLine {
  Pairs values;
  std::vector<std::string> numbers;
};
std::optional<JsonLine> ParseJson(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  JsonLine out;
  for (const auto& [key, value] : v.as_object()) {
    if (value.is_string()) {
      out.values[std::string(key)] = std::string(value.as_string());
    } else if (value.is_int64()) {
      out.values[std::string(key)] = std::to_string(value.as_int64());
      out.numbers.emplace_back(key);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The body of a line in a form, as key -> value, with msg, time and level among them; the text
// forms give their body as "msg" (the stamp as "time").
std::optional<Pairs> Read(LogFormat format, const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    return std::nullopt;  // exactly one line
  }
  const std::string body = line.substr(0, line.size() - 1);
  std::smatch m;
  switch (format) {
    case LogFormat::kLocal:
      if (!std::regex_match(body, m, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*))"))) {
        return std::nullopt;
      }
      return Pairs{{"time", m[1]}, {"msg", m[2]}};
    case LogFormat::kText:
      if (!std::regex_match(body, m,
                            std::regex(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) (.*))"))) {
        return std::nullopt;
      }
      return Pairs{{"time", m[1]}, {"msg", m[2]}};
    case LogFormat::kLogfmt: return ParseLogfmt(body);
    case LogFormat::kJson: {
      auto parsed = ParseJson(body);
      if (!parsed) return std::nullopt;
      return parsed->values;
    }
  }
  return std::nullopt;
}

const char* Name(LogFormat format) {
  switch (format) {
    case LogFormat::kLocal: return "local";
    case LogFormat::kText: return "text";
    case LogFormat::kLogfmt: return "logfmt";
    case LogFormat::kJson: return "json";
  }
  return "?";
}

const std::vector<LogField> kAccess = {
    {"sub", "app"},    {"peer", "127.0.0.2:51234"},
    {"to_agent", 123}, {"to_visitor", std::uint64_t{4567}},
    {"ms", 12},        {"end", "refused:no_agent"},
};

TEST(LogFormat, EachFormReadsBack) {
  struct Case {
    LogFormat format;
    std::string message;
    std::vector<LogField> fields;
    Pairs expected;  // every key the line must hold, and nothing else
  };
  const std::string listening = "Agents: listening on 127.0.0.1:8001 (ws://.../_control)";
  const std::string access_text =
      "access sub=app peer=127.0.0.2:51234 to_agent=123 to_visitor=4567 ms=12 "
      "end=refused:no_agent";
  const Pairs access_pairs = {
      {"time", kStamp},
      {"level", "info"},
      {"msg", "access"},
      {"sub", "app"},
      {"peer", "127.0.0.2:51234"},
      {"to_agent", "123"},
      {"to_visitor", "4567"},
      {"ms", "12"},
      {"end", "refused:no_agent"},
  };
  const std::vector<Case> cases = {
      {LogFormat::kText, listening, {}, {{"time", kStamp}, {"msg", listening}}},
      {LogFormat::kText, "access", kAccess, {{"time", kStamp}, {"msg", access_text}}},
      {LogFormat::kLogfmt,
       listening,
       {},
       {{"time", kStamp}, {"level", "info"}, {"msg", listening}}},
      {LogFormat::kLogfmt, "access", kAccess, access_pairs},
      {LogFormat::kJson, listening, {}, {{"time", kStamp}, {"level", "info"}, {"msg", listening}}},
      {LogFormat::kJson, "access", kAccess, access_pairs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.format)) + " " + c.message);
    const std::string line = FormatEvent(c.format, LogLevel::kInfo, kWhen, c.message, c.fields);
    const auto got = Read(c.format, line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(*got, c.expected) << line;
  }
  // The counts are numbers in JSON, the rest strings.
  const auto parsed =
      ParseJson(FormatEvent(LogFormat::kJson, LogLevel::kInfo, kWhen, "access", kAccess));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->numbers, (std::vector<std::string>{"to_agent", "to_visitor", "ms"}));
}

// The agent's form: local time, no level, the message as it was given.
TEST(LogFormat, AgentFormIsLocalTimeAndTheBareMessage) {
  EXPECT_EQ(CurrentLogFormat(), LogFormat::kLocal);
  const std::time_t t = std::chrono::system_clock::to_time_t(kWhen);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  EXPECT_EQ(FormatEvent(LogFormat::kLocal, LogLevel::kError, kWhen, "Pairing failed: x\n", {}),
            std::string(stamp) + " Pairing failed: x\n");
}

TEST(LogFormat, ErrorsCarryTheirLevel) {
  for (LogFormat format : {LogFormat::kLogfmt, LogFormat::kJson}) {
    SCOPED_TRACE(Name(format));
    const auto got = Read(format, FormatEvent(format, LogLevel::kError, kWhen, "bad key", {}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("level"), "error");
    EXPECT_EQ(got->at("msg"), "bad key");
  }
}

// Values a visitor chooses (a Host header, say) stay one value of one line in every form, and
// read back as they were (invalid UTF-8 as U+FFFD).
TEST(LogFormat, HostileValuesStayInTheirField) {
  struct Case {
    std::string value;
    std::string reads_as;  // in logfmt and JSON
  };
  const std::vector<Case> cases = {
      {"a b", "a b"},
      {"", ""},
      {"x=1 end=clean", "x=1 end=clean"},
      {"say \"hi\"", "say \"hi\""},
      {"back\\slash", "back\\slash"},
      {"line\nbreak\r\n2026-12-17T00:00:00.000Z forged",
       "line\nbreak\r\n2026-12-17T00:00:00.000Z forged"},
      {std::string("nul\0bell\a\x7f", 11), std::string("nul\0bell\a\x7f", 11)},
      {"bad\xff\xc3utf8", "bad\xef\xbf\xbd\xef\xbf\xbdutf8"},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", "sep\xe2\x80\xa8para\xe2\x80\xa9"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.value));
    const std::vector<LogField> fields = {{"sub", c.value}, {"end", "clean"}};
    for (LogFormat format : {LogFormat::kLogfmt, LogFormat::kJson}) {
      SCOPED_TRACE(Name(format));
      const std::string line = FormatEvent(format, LogLevel::kInfo, kWhen, c.value, fields);
      const auto got = Read(format, line);
      ASSERT_TRUE(got) << line;
      EXPECT_EQ(got->size(), 5u) << line;
      EXPECT_EQ(got->at("msg"), c.reads_as) << line;
      EXPECT_EQ(got->at("sub"), c.reads_as) << line;
      EXPECT_EQ(got->at("end"), "clean") << line;
    }
    // The text form quotes what is not a plain word; the message is the program's own and is
    // kept, its line breaks written out.
    const std::string line = FormatEvent(LogFormat::kText, LogLevel::kInfo, kWhen, "m", fields);
    EXPECT_EQ(line, std::string(kStamp) + " m sub=" + Quote(c.value) + " end=clean\n");
    const std::string msg_line =
        FormatEvent(LogFormat::kText, LogLevel::kInfo, kWhen, c.value + "\n", {});
    EXPECT_TRUE(Read(LogFormat::kText, msg_line)) << msg_line;
  }
}

TEST(LogFormat, NamesOperatorsUse) {
  EXPECT_EQ(LogFormatNamed("text"), LogFormat::kText);
  EXPECT_EQ(LogFormatNamed("logfmt"), LogFormat::kLogfmt);
  EXPECT_EQ(LogFormatNamed("json"), LogFormat::kJson);
  for (const char* bad : {"", "JSON", "local", "xml"}) EXPECT_EQ(LogFormatNamed(bad), std::nullopt);
}

TEST(LogFormat, RfcTimeIsUtcWithMilliseconds) {
  EXPECT_EQ(Rfc3339Utc(kWhen), kStamp);
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(Rfc3339Utc(kWhen + 876ms + 999us), "2026-12-17T21:40:05.999Z");
}

// The program's logger in each form: events, plain lines and the limiter's count all come out
// as lines of that form.
class LoggerInForm : public ::testing::TestWithParam<LogFormat> {
 protected:
  void SetUp() override {
    SetLogFormat(GetParam());
    SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetLogSink({});
    SetLogFormat(LogFormat::kLocal);
  }
  std::vector<std::string> lines_;
};

TEST_P(LoggerInForm, EventsPlainLinesAndTheLimiter) {
  const LogFormat format = GetParam();
  LogEvent("access", kAccess);
  Log("Shutting down");
  LogLimiter limiter("Limit x: ", 1, 1);
  const auto t0 = LogLimiter::Clock::now();
  for (int i = 0; i < 5; ++i) limiter.Log("access", kAccess, t0);
  limiter.Flush();
  ASSERT_EQ(lines_.size(), 4u);
  std::vector<Pairs> read;
  for (const std::string& line : lines_) {
    auto got = Read(format, line);
    ASSERT_TRUE(got) << line;
    read.push_back(*got);
  }
  const std::string stamp_re = format == LogFormat::kLocal
                                   ? R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"
                                   : R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";
  for (const Pairs& p : read) EXPECT_TRUE(std::regex_match(p.at("time"), std::regex(stamp_re)));
  if (format == LogFormat::kLocal || format == LogFormat::kText) {
    EXPECT_EQ(read[0].at("msg"), EventText("access", kAccess));
    EXPECT_EQ(read[2].at("msg"), EventText("access", kAccess));
  } else {
    EXPECT_EQ(read[0].at("to_visitor"), "4567");
    EXPECT_EQ(read[2].at("end"), "refused:no_agent");
    EXPECT_EQ(read[1].at("level"), "info");
  }
  EXPECT_EQ(read[1].at("msg"), "Shutting down");
  EXPECT_EQ(read[3].at("msg"), "Limit x: 4 similar log lines suppressed");
}

INSTANTIATE_TEST_SUITE_P(Forms, LoggerInForm,
                         ::testing::Values(LogFormat::kLocal, LogFormat::kText, LogFormat::kLogfmt,
                                           LogFormat::kJson),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace tunnel::base
