/*
 * Runs tables of inputs through Quote and QuoteCut and compares the exact text, with escapes
 * chosen to reach the different branches of the decoder and the printable check.
 */
#include "internal/base/quote.hpp"

#include <gtest/gtest.h>

namespace tunnel::base {
namespace {

// The input with control bytes is built with an explicit length, since its leading NUL would
// otherwise end the string at once.
TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"localhost:8000", R"("localhost:8000")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x85", "\"caf\xc3\xa9 \xe2\x9c\x85\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},                                         // lone invalid byte
      {"\xe2\x9c", R"("\xe2\x9c")"},                                 // truncated sequence
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                       // private use, plane 15
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// In the third row the accented letter fills bytes 3 and 4, so a max of 3 leaves two bytes.
TEST(Quote, CutKeepsWholeCharactersAndSaysHowLongTheWholeWas) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, R"("abc")"},
      {"abcd", 3, R"("abc"...(4 bytes))"},
      {"ab\xc3\xa9", 3, R"("ab"...(4 bytes))"},  // never half a character
      {std::string(60000, 'x'), 2, R"("xx"...(60000 bytes))"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteCut(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace tunnel::base
