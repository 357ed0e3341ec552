// The double-quoted form used inside messages: quotes, backslashes and non-printable characters
// escaped, printable Unicode kept as UTF-8, single invalid bytes as \xNN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunnel::base {

std::string Quote(std::string_view text);

// Quote for a value a peer chose, which may be huge: at most max bytes of it (cut at a
// character boundary), and then how long the whole was: "abc"...(60000 bytes).
std::string QuoteCut(std::string_view text, std::size_t max = 100);
// The same cut without the quoting, for a value that is escaped later (a log field):
// abc...(60000 bytes).
std::string CutText(std::string_view text, std::size_t max = 100);

// Decodes one UTF-8 sequence at the start of text. Returns the code point and its length; an
// invalid or truncated sequence yields {0xFFFD, 1}. text must not be empty.
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view text);
void AppendUtf8(std::string& out, char32_t cp);

// Printable in the usual sense for messages: letters, marks, numbers, punctuation, symbols and
// the ASCII space; not controls, format characters, separators, private use or noncharacters.
bool IsPrintable(char32_t cp);

// The value of one hexadecimal digit (either case), or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tunnel::base
