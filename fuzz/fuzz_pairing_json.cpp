// Arbitrary pairing replies: decoding must end with a record or an error, never crash; the
// first-value scanner must agree with itself however the body is split; what the agent would
// print of a reply must be valid UTF-8 free of control characters; and the poll body written for
// any device code must itself be JSON the decoder takes without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agent/device/json.hpp"

using namespace tunnel::agent::device;

namespace {

bool ValidUtf8WithoutControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    if (len == 1 && (c < 0x20 || c == 0x7F)) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;  // C1
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t split = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  DeviceInitResponse init;
  (void)DecodeInitResponse(body, init);
  for (const std::string* field : {&init.device_code, &init.user_code, &init.verification_uri}) {
    if (!ValidUtf8WithoutControls(TerminalSafe(*field))) std::abort();
  }
  DevicePollResponse poll;
  (void)DecodePollResponse(body, poll);

  // Whole or in two pieces, the scanner finds the same end.
  FirstValueScanner whole, pieces;
  bool whole_done = whole.Feed(body);
  std::size_t cut = split < body.size() ? split : body.size();
  bool first = pieces.Feed(body.substr(0, cut));
  bool second = pieces.Feed(body.substr(cut));
  if (whole_done != (first || second)) std::abort();

  // Any text as a device code gives a body the decoder reads as one complete object.
  std::string encoded = EncodePollBody(body);
  FirstValueScanner encoded_scan;
  if (!encoded_scan.Feed(encoded)) std::abort();
  DeviceInitResponse other;
  if (DecodeInitResponse(encoded, other)) std::abort();
  return 0;
}
