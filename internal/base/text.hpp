// Small ASCII text helpers for protocol fields (header names and values, host names), which
// are compared without regard to case and never localised.
#pragma once

#include <string>
#include <string_view>

namespace tunnel::base {

// s without the spaces and tabs around it (and a line's trailing CR): a header field's value.
std::string_view Trim(std::string_view s);

// s with A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);

// in encoded as base64 (RFC 4648, with padding).
std::string Base64(std::string_view in);

}  // namespace tunnel::base
