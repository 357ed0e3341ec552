// The JSON this client writes (the poll request's body) and the scanner that finds where the
// first JSON value of a reply ends.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/device/json.hpp"
#include "internal/base/quote.hpp"

namespace tunnel::agent::device {
// Takes ASCII byte by byte through the switch and everything else one rune at a time. It appends,
// so what out already holds is kept, as EncodePollBody needs for its prefix. text must not view
// out's own buffer, which may move as it grows.
void AppendJsonString(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto u = static_cast<unsigned char>(text[0]);
    if (u < 0x80) {
      switch (text[0]) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
          break;
        default:
          if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
          } else {
            out += text[0];
          }
      }
      text.remove_prefix(1);
      continue;
    }
    base::Rune r = base::DecodeRune(text);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, r.len));
    }
    text.remove_prefix(r.len);
  }
  out += '"';
}

std::string EncodePollBody(std::string_view device_code) {
  std::string out = "{\"device_code\":";
  AppendJsonString(out, device_code);
  out += '}';
  return out;
}

// Everything it knows is in the members, so a chunk may end anywhere, even between a backslash and
// the character it escapes.
bool FirstValueScanner::Feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::kDone: return true;
      case State::kStart:
        if (IsJsonSpace(c)) break;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = State::kContainer;
        } else if (c == '"') {
          state_ = State::kString;
        } else {
          state_ = State::kScalar;
        }
        break;
      case State::kContainer:
        if (c == '"') {
          state_ = State::kString;
        } else if (c == '{' || c == '[') {
          // One counter serves both kinds of bracket, so [1} counts as ended here.
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::kDone;
        }
        break;
      case State::kString:
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          // Depth 0 means the string was itself the top-level value; otherwise it was a key or
          // member and the container goes on.
          state_ = depth_ == 0 ? State::kDone : State::kContainer;
        }
        break;
      case State::kScalar:
        // A number or literal at the top ends at the first byte that cannot belong to it.
        if (IsJsonSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' ||
            c == ':' || c == '"') {
          // The byte that ends a scalar is not part of it, so a body of just 123 is never reported
          // as done.
          state_ = State::kDone;
        }
        break;
    }
  }
  // Catches a value that ended on the chunk's last byte, and answers for an empty chunk.
  return state_ == State::kDone;
}

}  // namespace tunnel::agent::device
