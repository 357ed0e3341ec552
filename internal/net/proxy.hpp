// Which HTTP proxy, if any, a request of this program goes through, from HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (upper case first, lower case when empty or unset). Shared by the
// control connection and the pairing client so both follow the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

 private:
  std::string http_proxy_, https_proxy_, no_proxy_;
  bool cgi_ = false;
};

}  // namespace tunnel::net
