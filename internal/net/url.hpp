// The one place that cuts a URL into scheme, userinfo, host, port and the rest. The control URL,
// a proxy variable's value and the pairing client's messages all read these pieces the same way,
// and a difference there would send a request or its credentials somewhere the user did not
// mean. What the readers do not agree on stays with each: which schemes are allowed, what a
// missing scheme or port means, which hosts are valid and how each error is worded. So nothing
// here is decoded, lower-cased, defaulted or judged beyond the brackets of an IPv6 host.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tunnel::net {

// Why the host could not be told from its port.
enum class HostSyntax {
  kOk,
  kMissingBracket,    // "[" without its "]"
  kTextAfterBracket,  // something other than ":port" after the "]"
};

// The pieces as written; the views point into the text given to SplitUrl.
struct UrlParts {
  bool has_scheme = false;
  std::string_view scheme;  // before the first "://"
  bool has_userinfo = false;
  std::string_view userinfo;   // before the authority's last '@'
  std::string_view authority;  // host and port as written, the userinfo left out
  bool bracketed = false;      // the host was written in brackets
  std::string_view host;       // an IPv6 literal without its brackets
  std::string_view port;       // after the host's ':'; empty when there is none
  std::string_view rest;       // path, query and fragment, from the first '/', '?' or '#'
  HostSyntax host_syntax = HostSyntax::kOk;  // not kOk: host and port are empty
};

// Without "://" the text starts with the authority. The authority ends at the first '/', '?' or
// '#' behind the scheme. A host not in brackets ends at the authority's last ':'.
UrlParts SplitUrl(std::string_view text);

struct Userinfo {
  std::string_view user;
  bool has_password = false;
  std::string_view password;
};

// "user" or "user:password", split at the first ':' (a password may hold more), not decoded.
Userinfo SplitUserinfo(std::string_view userinfo);

// A port as URLs write it: 1 to 65535 in at most five decimal digits, and nothing else.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace tunnel::net
