/*
 * Reads the first JSON value of a body into one of two flat records. Each entry function builds a
 * table that ties keys to pointers into the caller's record, and a Decoder walks the text with a
 * single cursor, writing matched members through those pointers as it meets them. A syntax error
 * stops the walk, while a type error is only remembered and reported once the whole value has
 * parsed. Since members are written along the way, a failed decode can leave some fields already
 * filled.
 */
#include "internal/agent/device/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/quote.hpp"

namespace tunnel::agent::device {
namespace {

// Nesting deeper than this is refused rather than walked; real replies are one level deep.
constexpr std::size_t kMaxDepth = 10000;

// One row of a record's table. Exactly one of the two pointers is set, and Member relies on it:
// the non-null one decides which JSON type is accepted, and a null text is reported as int64. The
// pointers lead into the caller's record, which must outlive the table.
struct Field {
  std::string_view key;
  std::string* text = nullptr;      // a text field, or
  std::int64_t* integer = nullptr;  // an integer field
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The byte as it appears in a syntax error: 'x', or an escape for anything unprintable.
std::string QuoteChar(char c) {
  // Plain char may be signed, so a byte like 0xE2 could be negative and the shift below would
  // index outside kHex. As unsigned it splits into 0xE and 0x2 and prints as '\xe2'.
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xf] + "'";
}

// Key comparison that ignores letter case the way Unicode simple case folding does for the
// ASCII keys of the records: besides a-z/A-Z, the Kelvin sign folds to K and the long s to S.
std::string FoldKey(std::string_view key) {
  // Upper case is the common form: "token" and "Token" both become "TOKEN". Other runes are copied
  // as they are and so match only themselves.
  std::string out;
  out.reserve(key.size());
  while (!key.empty()) {
    base::Rune r = base::DecodeRune(key);
    if (r.valid && r.cp == 0x212A) {
      out += 'K';
    } else if (r.valid && r.cp == 0x017F) {
      out += 'S';
    } else if (r.len == 1 && key[0] >= 'a' && key[0] <= 'z') {
      out += static_cast<char>(key[0] - 'a' + 'A');
    } else {
      out.append(key.substr(0, r.len));
    }
    key.remove_prefix(r.len);
  }
  return out;
}

// The parsing methods share pos_ and return false once an error is in syntax_; callers pass that
// false up without reading further. Neither the cursor nor the errors are reset, so one instance
// serves one Run. Input, type name and table are held as views and must stay alive until Run
// returns.
class Decoder {
 public:
  Decoder(std::string_view in, std::string_view type_name, std::span<const Field> fields)
      : in_(in), type_name_(type_name), fields_(fields) {}

  // Returns right behind the value, which is why trailing text goes unread. The remembered type
  // error is consulted last, so {"interval":"5",} reports the brace after the comma and not the
  // quoted number.
  base::Error Run() {
    SkipSpace();
    if (AtEnd()) return base::Eof();
    const char c = Peek();
    if (c == 'n') {
      if (!Literal("null")) return Failure();
    } else if (c == '{') {
      if (!Object()) return Failure();
    } else {
      std::string_view kind = KindOf(c);
      // Skipping comes before the type error is recorded, so an HTML page fails with a syntax
      // error at '<' and is not called a number.
      if (!SkipValue()) return Failure();
      TypeError("cannot decode " + std::string(kind) + " into value of type " +
                std::string(type_name_));
    }
    if (!type_error_.empty()) return base::Error(type_error_);
    return {};
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  // No bounds check: the caller must have ruled out AtEnd() since pos_ last moved.
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(Peek())) ++pos_;
  }

  // Syntax errors stop the decoder; the first one is what it reports.
  bool Syntax(std::string message) {
    if (!syntax_) syntax_ = base::Error(std::move(message));
    return false;
  }
  // The input ended inside the value.
  bool Truncated() {
    if (!syntax_) syntax_ = base::UnexpectedEof();
    return false;
  }
  // pos_ must still be on the offending byte, because the message quotes it. At the end of input
  // there is no such byte, so context is dropped and the result is the truncation error.
  bool Unexpected(std::string_view context) {
    if (AtEnd()) return Truncated();
    return Syntax("invalid character " + QuoteChar(Peek()) + " " + std::string(context));
  }
  base::Error Failure() const { return syntax_; }
  // Type errors do not stop the decoder: the rest must still be well formed, and a syntax error
  // later on is the better report.
  void TypeError(std::string message) {
    if (type_error_.empty()) type_error_ = std::move(message);
  }

  // Goes by the first byte alone, so the default also catches bytes that begin no value. Callers
  // use the name only after SkipValue has accepted the value.
  static std::string_view KindOf(char c) {
    switch (c) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  // Starts at the word's first letter, which the caller has only peeked at. The byte behind the
  // word is not examined: "null garbage" passes at the top level, while {"a":nullx} fails later,
  // when a comma or brace is expected.
  bool Literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return Truncated();
      if (Peek() != word[i]) {
        return Syntax("invalid character " + QuoteChar(Peek()) + " in literal " +
                      std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(std::string_view* text) {
    // Expects pos_ on '-' or a digit. The slice handed back is the literal as written, so
    // ParseInt64 can still tell 5.0 from 5.
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return Truncated();
    // A zero ends the integer part at once. In {"interval":05} the number is just 0, and Object
    // then refuses the 5 where a comma or brace must stand.
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Unexpected("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (text != nullptr) *text = in_.substr(start, pos_ - start);
    return true;
  }

  // Builds the value from the most significant digit: 00e9 runs through 0, 0, 14 and 233. On a bad
  // digit pos_ stays on it for the error message.
  bool Hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return Truncated();
      int d = base::HexDigit(Peek());
      if (d < 0) return Unexpected("in \\u hexadecimal character escape");
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // A string literal starting at the opening quote. Invalid UTF-8 bytes and unpaired surrogate
  // escapes become U+FFFD. out may be null to only check it.
  bool String(std::string* out) {
    ++pos_;  // opening quote
    // Collected locally and moved out only after the closing quote, so a string that breaks off
    // leaves the destination untouched and a duplicate key replaces the earlier text instead of
    // extending it.
    std::string value;
    for (;;) {
      if (AtEnd()) return Truncated();
      const char c = Peek();
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (u < 0x20) return Unexpected("in string literal");
      if (c != '\\') {
        if (u < 0x80) {
          value += c;
          ++pos_;
        } else {
          base::Rune r = base::DecodeRune(in_.substr(pos_));
          if (r.valid) {
            value.append(in_.substr(pos_, r.len));
          } else {
            base::AppendUtf8(value, 0xFFFD);
          }
          pos_ += r.len;
        }
        continue;
      }
      ++pos_;
      if (AtEnd()) return Truncated();
      const char e = Peek();
      // Step past the escape letter now, so that Hex4 finds its digits at pos_. The default case
      // steps back again because Unexpected quotes the byte under the cursor.
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/': value += e; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate pairs only with an escaped low one right behind it; anything else
            // leaves it unpaired and the next escape is read on its own.
            char32_t low = 0;
            if (cp < 0xDC00 && pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              const std::size_t save = pos_;
              pos_ += 2;
              if (!Hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          }
          base::AppendUtf8(value, cp);
          break;
        }
        default: --pos_; return Unexpected("in string escape code");
      }
    }
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  // Leaves pos_ just behind the colon; a null key means check only. Insisting on a quote here is
  // what refuses a trailing comma, since both callers come here again after each comma in an
  // object.
  bool ObjectKey(std::string* key) {
    SkipSpace();
    if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
    if (!String(key)) return false;
    SkipSpace();
    if (AtEnd() || Peek() != ':') return Unexpected("after object key");
    ++pos_;
    return true;
  }

  // Any value, checked for syntax and thrown away. Iterative, so deep nesting costs no stack.
  bool SkipValue() {
    std::vector<char> open;  // '{' or '[' for each container we are inside
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Truncated();
      const char c = Peek();
      bool scalar_done = true;
      if (c == '{' || c == '[') {
        // depth_ is 1 when Object is the caller, so the record's own brace counts and an unknown
        // member may nest 9999 containers. The test comes before the push, so empty containers are
        // held to it too.
        if (depth_ + open.size() >= kMaxDepth) return Syntax("exceeded max depth");
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Truncated();
        // An empty container is already a finished value and is never pushed; otherwise a key or
        // element would be demanded inside it.
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{' && !ObjectKey(nullptr)) return false;
          scalar_done = false;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == '-' || IsDigit(c)) {
        if (!Number(nullptr)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else {
        return Unexpected("looking for beginning of value");
      }
      if (!scalar_done) continue;  // a container's first value comes next
      // A value has ended: close containers until one expects another member.
      for (;;) {
        // Nothing is left open, so the value that just ended is the one the caller asked to skip.
        if (open.empty()) return true;
        SkipSpace();
        if (AtEnd()) return Truncated();
        const char d = Peek();
        if (open.back() == '{') {
          if (d == ',') {
            ++pos_;
            if (!ObjectKey(nullptr)) return false;
            break;
          }
          if (d != '}') return Unexpected("after object key:value pair");
        } else {
          if (d == ',') {
            ++pos_;
            break;
          }
          if (d != ']') return Unexpected("after array element");
        }
        // Only the matching closer gets here. The closed container is itself a finished value, so
        // its parent is checked next: in [[1,2],3] the first ']' pops the inner array, then the
        // comma sends the outer loop on to 3.
        ++pos_;
        open.pop_back();
      }
    }
  }

  // Tries exact spelling over the whole table before folding, so a folded match never takes a key
  // that another row spells exactly. Null means the key is unknown.
  const Field* Match(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    const std::string folded = FoldKey(key);
    for (const Field& f : fields_) {
      if (FoldKey(f.key) == folded) return &f;
    }
    return nullptr;
  }

  // Needs pos_ on the value's first byte. False means a syntax error only; a wrong type or an
  // integer out of range is noted and still returns true, so that Object goes on checking the
  // remaining members.
  bool Member(const Field& f) {
    const char c = Peek();
    if (c == 'n') return Literal("null");  // leaves the field as it is
    const std::string where = std::string(type_name_) + "." + std::string(f.key);
    if (f.text != nullptr && c == '"') return String(f.text);
    if (f.integer != nullptr && (c == '-' || IsDigit(c))) {
      std::string_view text;
      if (!Number(&text)) return false;
      std::optional<std::int64_t> v = ParseInt64(text);
      if (v) {
        *f.integer = *v;
      } else {
        TypeError("cannot decode number " + std::string(text) + " into field " + where +
                  " of type int64");
      }
      return true;
    }
    std::string_view kind = KindOf(c);
    if (!SkipValue()) return false;
    TypeError("cannot decode " + std::string(kind) + " into field " + where + " of type " +
              (f.text != nullptr ? "string" : "int64"));
    return true;
  }

  // Plain decimal integers only: a fraction or exponent is not an integer even when its value
  // is whole.
  static std::optional<std::int64_t> ParseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
      negative = true;
      text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    for (char c : text) {
      if (!IsDigit(c)) return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Asks whether magnitude * 10 + d would pass limit, without computing a product that could
      // overflow. With magnitude 922337203685477580 and the positive limit, d = 7 gives a bound of
      // 922337203685477580 and is accepted; d = 8 gives 922337203685477579 and is refused.
      if (magnitude > (limit - d) / 10) return std::nullopt;
      magnitude = magnitude * 10 + d;
    }
    // Negated while unsigned, because 2^63 has no positive int64. 0 - 2^63 wraps to 2^63 again,
    // which converts to the int64 minimum.
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
  }

  bool Object() {
    ++pos_;  // '{'
    depth_ = 1;
    SkipSpace();
    if (AtEnd()) return Truncated();
    // Tested before the loop, since ObjectKey would demand a quote and refuse {}.
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      std::string key;
      // The key arrives with its escapes decoded, so Match sees characters, not the spelling in
      // the body.
      if (!ObjectKey(&key)) return false;
      SkipSpace();
      if (AtEnd()) return Truncated();
      const Field* f = Match(key);
      if (f == nullptr) {
        if (!SkipValue()) return false;
      } else if (!Member(*f)) {
        return false;
      }
      SkipSpace();
      if (AtEnd()) return Truncated();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      return Unexpected("after object key:value pair");
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string_view type_name_;
  std::span<const Field> fields_;
  base::Error syntax_;
  std::string type_error_;
};

}  // namespace

base::Error DecodeInitResponse(std::string_view body, DeviceInitResponse& out) {
  // The Decoder only views this array; that holds because it is a temporary that finishes before
  // the function returns.
  const Field fields[] = {
      {"device_code", &out.device_code, nullptr},
      {"user_code", &out.user_code, nullptr},
      {"verification_uri", &out.verification_uri, nullptr},
      {"interval", nullptr, &out.interval},
      {"expires_in", nullptr, &out.expires_in},
  };
  return Decoder(body, "DeviceInitResponse", fields).Run();
}

base::Error DecodePollResponse(std::string_view body, DevicePollResponse& out) {
  // Text fields only, so a number or bool for a known key here is a type error.
  const Field fields[] = {
      {"status", &out.status, nullptr},
      {"token", &out.token, nullptr},
      {"error", &out.error, nullptr},
  };
  return Decoder(body, "DevicePollResponse", fields).Run();
}

}  // namespace tunnel::agent::device
