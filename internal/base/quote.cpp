/*
 * Turns arbitrary bytes into text fit for a message. Quote walks its input one DecodeRune at a
 * time and copies or escapes each piece; QuoteCut and CutText first shorten the text with StartOf,
 * which uses the same decoder, so cutting and escaping agree on where a character begins. An
 * invalid byte counts as a piece of length 1, which keeps the loops moving and lets each such byte
 * be shown.
 */
#include "internal/base/quote.hpp"

namespace tunnel::base {

Rune DecodeRune(std::string_view s) {
  // Read without a size check, so the loops here test for remaining text before they call. The
  // cast keeps bytes from 0x80 up from turning negative where char is signed.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards would pass 0x10FFFF, so they
  // end in the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A broken sequence gives up its first byte only; the rest is decoded afresh, so "\xe2\x9c"
  // comes out as two invalid bytes.
  if (s.size() < len) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 decodes to 0, below its min of 0x800; ED A0
  // 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, len, true};
}

// The inverse of DecodeRune for a valid code point; the range is the caller's to keep. 0xE9
// becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;  // C0, DEL, C1, no-break space
  if (cp == 0xAD) return false;                               // soft hyphen (format)
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp > 0x10FFFF) return false;
  // The mask ignores the lowest bit and the plane, so 0xFFFE, 0xFFFF, 0x1FFFE and 0x1FFFF all
  // match.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;  // noncharacters
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;                               // private use
  if (cp >= 0xF0000) return false;                   // supplementary private use
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags and variation selectors supplement
  switch (cp) {
    case 0x034F:
    case 0x061C:
    case 0x1680:
    case 0x180E:
    case 0x3000:
    case 0xFEFF: return false;
    default: break;
  }
  if (cp >= 0x0600 && cp <= 0x0605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces and zero-width/direction marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators, embeddings, narrow nbsp
  if (cp >= 0x205F && cp <= 0x206F) return false;  // math space, invisible operators
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotation
  return true;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// The longest start of text of at most max bytes that ends at a character boundary.
std::string_view StartOf(std::string_view text, std::size_t max) {
  std::size_t cut = 0;
  // With "ab\xc3\xa9" and max 3, cut reaches 2; the next character would make it 4, so "ab" is
  // kept.
  while (cut < text.size()) {
    const std::size_t len = DecodeRune(text.substr(cut)).len;
    if (cut + len > max) break;
    cut += len;
  }
  return text.substr(0, cut);
}

std::string CutNote(std::string_view text) {
  return "...(" + std::to_string(text.size()) + " bytes)";
}
}  // namespace

std::string QuoteCut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return Quote(text);
  // max counts bytes before escaping, so the quoted part can be longer than max. The note stands
  // outside the quotes and gives the full size.
  return Quote(StartOf(text, max)) + CutNote(text);
}

std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(StartOf(text, max)) + CutNote(text);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (IsPrintable(r.cp)) {
      out.append(text.substr(0, r.len));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F) {
            out += "\\x";
            AppendHex(out, r.cp, 2);
          } else if (r.cp < 0x10000) {
            out += "\\u";
            AppendHex(out, r.cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, r.cp, 8);
          }
      }
    }
    text.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

}  // namespace tunnel::base
