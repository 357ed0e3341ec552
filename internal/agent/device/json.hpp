// The JSON the pairing flow speaks: the two reply records read leniently in the way the server's
// own library writes and reads them (first value only, keys in any letter case, later duplicates
// win), strictly about types, and the one request body written compactly.
//
// Why a decoder of our own rather than Boost.JSON, which the project already builds against: a
// reply must be read exactly as the server's library reads what it wrote, and Boost.JSON reads
// it otherwise. Here invalid UTF-8 and lone surrogate escapes become U+FFFD where Boost.JSON
// refuses the whole reply, a key matches its field whatever its letter case where Boost.JSON
// matches bytes, and only the first value of a body is read where Boost.JSON refuses anything
// behind it (a proxy's page appended to a reply, say). Two small records are all it reads, so
// the decoder stays short, and the agent does not carry a JSON library for them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/agent/device/device.hpp"
#include "internal/base/error.hpp"

namespace tunnel::agent::device {

// JSON's whitespace, what may stand between tokens: the decoder and the first-value scanner
// skip the same bytes.
inline bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decode the first JSON value of body into out, which should be a fresh record: keys that are
// missing or null leave its fields as they are. Anything after the first value is not looked at.
// An empty body fails with base::Eof(), one that ends inside the value with base::UnexpectedEof().
base::Error DecodeInitResponse(std::string_view body, DeviceInitResponse& out);
base::Error DecodePollResponse(std::string_view body, DevicePollResponse& out);

// {"device_code":"..."} with no whitespace and no trailing line feed.
std::string EncodePollBody(std::string_view device_code);

// Appends text as a JSON string literal, escaping so that the result is safe inside HTML too
// ("<", ">", "&" and U+2028/U+2029 as \u escapes) and invalid UTF-8 bytes become \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Watches a body arrive and tells when its first JSON value has ended, so that a reader can stop
// there instead of waiting for the rest of a body it will never look at. It only finds the end;
// whether the value is well formed is the decoder's business.
class FirstValueScanner {
 public:
  // Feeds the next bytes; true once the first value is complete (also on every later call).
  bool Feed(std::string_view bytes);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kStart, kContainer, kString, kScalar, kDone };
  State state_ = State::kStart;
  std::size_t depth_ = 0;
  bool escape_ = false;
};

}  // namespace tunnel::agent::device
