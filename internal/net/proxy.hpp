// Which HTTP proxy, if any, a request of this program goes through, from HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (upper case first, lower case when empty or unset). Shared by the
// control connection and the pairing client so both follow the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tunnel::net {

struct ProxyUrl {
  std::string scheme;  // "http" (the default when the value has none) or "https"
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string username;  // credentials go out only as Proxy-Authorization, never in logs
  std::string password;
  bool has_credentials = false;

  // scheme://host:port, without credentials: safe to show in messages.
  std::string Display() const;
  // "Basic <base64(user:password)>", or "" without credentials.
  std::string BasicAuthorization() const;
};

struct ProxyChoice {
  std::optional<ProxyUrl> proxy;  // empty: connect directly
  base::Error err;                // a malformed proxy value, or the CGI refusal
};

class ProxyConfig {
 public:
  static ProxyConfig FromEnvironment();
  static ProxyConfig FromValues(std::string http_proxy, std::string https_proxy,
                                std::string no_proxy, bool cgi);

  // secure: the request is https:// or wss://. host may be a name or an IP literal (IPv6
  // without brackets); port is the request's effective port.
  ProxyChoice ForRequest(bool secure, std::string_view host, std::uint16_t port) const;

  // True when the request goes direct whatever the proxy variables say: localhost, loopback
  // addresses and NO_PROXY matches.
  bool Bypasses(std::string_view host, std::uint16_t port) const;

 private:
  // One NO_PROXY entry, parsed once. An IP range has bits >= 0; an IP address has bits < 0 and
  // ip set; a name has name set (with a leading dot) and match_self for "example.com"-style
  // entries that also cover the name itself. port 0: any port.
  struct NoProxyEntry {
    std::string name;
    bool match_self = false;
    std::vector<unsigned char> ip;  // 4 or 16 bytes
    int bits = -1;
    std::uint16_t port = 0;
  };
  void ParseNoProxy();

  std::string http_proxy_, https_proxy_, no_proxy_;
  bool cgi_ = false;
  bool bypass_all_ = false;
  std::vector<NoProxyEntry> no_proxy_entries_;
};

// Parses a proxy variable's value: "host:port", "http://user:pass@host:port", "https://host".
// Exposed for tests and for callers that take a proxy address from elsewhere. The error never
// holds the value itself, since it may carry credentials.
base::Error ParseProxyUrl(std::string_view value, ProxyUrl& out);

}  // namespace tunnel::net
