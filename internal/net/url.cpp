/*
 * Cuts the text from the outside in: scheme, end of the authority, userinfo, then host and port.
 * Each step narrows a view of the same text, so nothing is copied and the pieces last only as long
 * as the caller's string.
 */
#include "internal/net/url.hpp"

namespace tunnel::net {

UrlParts SplitUrl(std::string_view text) {
  UrlParts out;
  std::string_view rest = text;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    out.has_scheme = true;
    out.scheme = text.substr(0, sep);
    rest.remove_prefix(sep + 3);
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) out.rest = rest.substr(end);
  // The last '@': a password may hold an unescaped one, a host never does.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.authority = authority;
  if (authority.starts_with('[')) {
    out.bracketed = true;
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      out.host_syntax = HostSyntax::kMissingBracket;
      return out;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      out.host_syntax = HostSyntax::kTextAfterBracket;
      return out;
    }
    // In "[::1]:3128" close is 4, so host is the 3 characters from 1, "::1", and after is ":3128".
    out.host = authority.substr(1, close - 1);
    if (!after.empty()) out.port = after.substr(1);
    return out;
  }
  const auto colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  return out;
}

Userinfo SplitUserinfo(std::string_view userinfo) {
  Userinfo out;
  out.user = userinfo;
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    out.user = userinfo.substr(0, colon);
    out.has_password = true;
    out.password = userinfo.substr(colon + 1);
  }
  return out;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Five characters keep value at 99999 or below, so it cannot overflow; "00080" gives 80, and
  // "65536" is left to the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace tunnel::net
