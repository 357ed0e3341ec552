// The verification page's time texts and the escaping of what a decision page shows.
#include "internal/pairing/page_html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tunnel::pairing {
namespace {

using namespace std::chrono_literals;

// Checks whole texts, so that padding, separators and the closing Z are all covered.
TEST(PageHtml, TimesAsRfc3339InUtc) {
  struct Case {
    std::chrono::sys_seconds t;
    std::string text;
  };
  using std::chrono::sys_days;
  using std::chrono::year;
  // The epoch itself, the last second of a leap day, and a time whose hour, minute and second each
  // need a leading zero.
  for (const Case& c : std::vector<Case>{
           {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00Z"},
           {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
           {sys_days{year{2031} / 12 / 31} + 7h + 5min + 9s, "2031-12-31T07:05:09Z"},
       }) {
    EXPECT_EQ(Rfc3339Utc(c.t), c.text);
    // Fractions of a second are dropped, not rounded up into the next second.
    EXPECT_EQ(Rfc3339Utc(c.t + 999ms), c.text);
  }
}

// The ages sit on both sides of the limits in Ago, where a wrong comparison would show.
TEST(PageHtml, HowLongAgoInItsLargestWholeUnit) {
  struct Case {
    std::chrono::steady_clock::duration age;
    std::string text;
  };
  // Pairs such as 59s and 60s, or 23h59min and 24h, check the change of unit; the values of
  // exactly one check the singular.
  for (const Case& c : std::vector<Case>{
           {-5s, "just now"},  // the clock is steady, but nothing here relies on it
           {0s, "just now"},
           {999ms, "just now"},
           {1s, "1 second ago"},
           {59s, "59 seconds ago"},
           {60s, "1 minute ago"},
           {3min + 59s, "3 minutes ago"},
           {59min + 59s, "59 minutes ago"},
           {1h, "1 hour ago"},
           {23h + 59min, "23 hours ago"},
           {24h, "1 day ago"},
           {24h * 10 + 5h, "10 days ago"},
       }) {
    EXPECT_EQ(Ago(c.age), c.text) << c.text;
  }
}

// Puts markup into the code, the address and the form value, which land in text and in an
// attribute.
TEST(PageHtml, DecisionFormEscapesWhatItShows) {
  const std::string html = DecisionForm(
      {"<b>&", "\"'><script>", std::chrono::sys_days{std::chrono::year{2030} / 1 / 2}, 3min},
      "ab\"cd");
  // The page has no script of its own, so a match could come only from the address.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  // The closing bracket matters: "<b" alone would match the form's own buttons.
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  // The escaped text must be present too, or a form that left the values out would pass.
  EXPECT_NE(html.find("&lt;b&gt;&amp;"), std::string::npos) << html;
  EXPECT_NE(html.find("&quot;&#39;&gt;&lt;script&gt;"), std::string::npos) << html;
  // Unescaped, the quote would end the attribute after "ab".
  EXPECT_NE(html.find("value=\"ab&quot;cd\""), std::string::npos) << html;
  EXPECT_NE(html.find("2030-01-02T00:00:00Z</time> (3 minutes ago)"), std::string::npos) << html;
  // Decide compares against these exact words, so a renamed value would break the buttons.
  EXPECT_NE(html.find("name=\"decision\" value=\"approve\">Approve</button>"), std::string::npos);
  EXPECT_NE(html.find("name=\"decision\" value=\"deny\">Deny</button>"), std::string::npos);
}

}  // namespace
}  // namespace tunnel::pairing
