// The control URL and the small URL parser the upgrade needs: scheme, host, port and request
// target, plus resolving a redirect's Location against the URL it came from. The pieces are cut
// by net::SplitUrl, as for a proxy address; the rules for them are the control URL's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tunnel::websocket {

// The control URL of a server address: scheme mapping and "/_control" appended, nothing else.
std::string ControlURL(std::string_view server_addr);

struct Url {
  bool secure = false;     // wss or https
  std::string host;        // without brackets, as written (not lower-cased)
  std::uint16_t port = 0;  // effective port (80/443 when none is written)
  std::string authority;   // host[:port] as written, for the Host header
  std::string target;      // path and query, "/" when empty; fragment dropped
};

// Accepts ws, wss, http and https (scheme case-insensitive). The error is the parser's own text.
base::Error ParseUrl(std::string_view text, Url* out);

// A redirect's Location, absolute or relative, against the URL of the request that got it.
base::Error ResolveLocation(const Url& base, std::string_view location, Url* out);

// host equals domain or lies under it (case-insensitive).
bool HostWithin(std::string_view host, std::string_view domain);

}  // namespace tunnel::websocket
