/*
 * Decides for a request whether it goes through an HTTP proxy, and which one. FromEnvironment
 * reads the settings, FromValues stores them and parses the bypass list once, and ForRequest then
 * checks that list before it looks at the proxy value for the request's scheme. The proxy value
 * itself is parsed at each request that needs it, so a bad one shows up as that request's error
 * and not at start-up. Host names and list entries are lower-cased before they are compared.
 */
#include "internal/net/proxy.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/net/url.hpp"

namespace tunnel::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first of the names whose value is not empty, upper case before lower case.
std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// An IPv4 or IPv6 literal (an IPv6 zone after "%" is dropped) as 4 or 16 bytes; IPv4-mapped
// IPv6 addresses become their IPv4 form so "::ffff:10.0.0.1" and "10.0.0.1" compare equal.
bool ParseIp(std::string_view text, std::vector<unsigned char>& out) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
    return true;
  }
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      out.assign(buf + 12, buf + 16);
    } else {
      out.assign(buf, buf + 16);
    }
    return true;
  }
  return false;
}

bool IsLoopback(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::memcmp(ip.data(), kLoop6, 16) == 0;
}

bool PrefixMatch(const std::vector<unsigned char>& net, int bits,
                 const std::vector<unsigned char>& ip) {
  if (net.size() != ip.size()) return false;
  int full = bits / 8;
  if (std::memcmp(net.data(), ip.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Also keeps net[full] in bounds: at /32 full is 4, one past the last byte of an IPv4 address.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net[full] & mask) == (ip[full] & mask);
}

// "host:port" or "[v6]:port" with a non-empty port; false for anything else.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return !port.empty();
  }
  auto colon = s.find(':');
  // Text with a second colon is taken as a bare IPv6 address, such as ::1, with no port to split
  // off.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return !port.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two digits must follow: "%4" at the end fails, "%41" gives "A". On failure out keeps what
    // was decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

base::Error ProxyError(std::string_view reason) {
  return base::Error("invalid proxy address: " + std::string(reason));
}

}  // namespace

// Leaves out the user name and password. An IPv6 host gets its brackets back, because
// ParseProxyUrl stores it without them.
std::string ProxyUrl::Display() const {
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out += ":" + std::to_string(port);
  return out;
}

std::string ProxyUrl::BasicAuthorization() const {
  if (!has_credentials) return "";
  std::string plain = username + ":" + password;
  // Base64 turns each 3 bytes, the last group padded, into 4 characters, and EVP_EncodeBlock adds
  // a terminating NUL: "user:pass" is 9 bytes, so 12 characters plus 1. The resize below drops the
  // NUL.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

// out is reset first and filled step by step, so after an error it may hold a partial result and
// must not be used. A value without a scheme counts as http.
base::Error ParseProxyUrl(std::string_view value, ProxyUrl& out) {
  out = ProxyUrl{};
  // A proxy URL's path, query and fragment are ignored.
  const UrlParts parts = SplitUrl(value);
  if (!parts.has_scheme) {
    out.scheme = "http";
  } else {
    out.scheme = Lower(parts.scheme);
    if (out.scheme != "http" && out.scheme != "https") {
      // The scheme holds no credentials, so naming it is safe and tells the user what to fix.
      return ProxyError("unsupported proxy scheme \"" + out.scheme + "\"");
    }
  }
  if (parts.has_userinfo) {
    const Userinfo userinfo = SplitUserinfo(parts.userinfo);
    // Decoded only after the split, so an escaped ':' or '@' in a password is not taken for a
    // separator.
    if (!PercentDecode(userinfo.user, out.username) ||
        !PercentDecode(userinfo.password, out.password)) {
      return ProxyError("invalid escape in credentials");
    }
    out.has_credentials = true;
  }
  switch (parts.host_syntax) {
    case HostSyntax::kOk: break;
    case HostSyntax::kMissingBracket: return ProxyError("missing ']' in host");
    case HostSyntax::kTextAfterBracket: return ProxyError("unexpected text after host");
  }
  const std::string_view host = parts.host;
  if (parts.bracketed) {
    std::vector<unsigned char> ip;
    if (!ParseIp(host, ip)) return ProxyError("invalid IPv6 host");
  } else if (host.find(':') != std::string_view::npos) {
    return ProxyError("IPv6 host must be in brackets");
  }
  if (host.empty()) return ProxyError("missing host");
  if (HasControlOrSpace(host)) return ProxyError("invalid character in host");
  out.host = Lower(host);
  if (parts.port.empty()) {
    out.port = out.scheme == "https" ? 443 : 80;
  } else if (std::optional<std::uint16_t> port = ParsePort(parts.port)) {
    out.port = *port;
  } else {
    return ProxyError("invalid port");
  }
  return {};
}

ProxyConfig ProxyConfig::FromEnvironment() {
  const char* method = std::getenv("REQUEST_METHOD");
  return FromValues(FirstSet("HTTP_PROXY", "http_proxy"), FirstSet("HTTPS_PROXY", "https_proxy"),
                    FirstSet("NO_PROXY", "no_proxy"), method != nullptr && *method != '\0');
}

ProxyConfig ProxyConfig::FromValues(std::string http_proxy, std::string https_proxy,
                                    std::string no_proxy, bool cgi) {
  ProxyConfig c;
  c.http_proxy_ = std::move(http_proxy);
  c.https_proxy_ = std::move(https_proxy);
  c.no_proxy_ = std::move(no_proxy);
  c.cgi_ = cgi;
  c.ParseNoProxy();
  return c;
}

// Turns the comma-separated list into entries that match an address, a network or a name, each
// with an optional port. An entry with a bad port number or prefix length is dropped without an
// error, and the rest still count.
void ProxyConfig::ParseNoProxy() {
  std::string_view all = no_proxy_;
  while (!all.empty()) {
    auto comma = all.find(',');
    std::string entry = Lower(Trim(all.substr(0, comma)));
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      bypass_all_ = true;
      continue;
    }
    NoProxyEntry e;
    std::string_view host = entry, port;
    if (SplitHostPort(entry, host, port)) {
      std::optional<std::uint16_t> number = ParsePort(port);
      if (host.empty() || !number) continue;  // malformed: ignored
      e.port = *number;
    } else {
      // A failed split may already have changed host, so the whole entry is put back.
      host = entry;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (auto slash = host.find('/'); slash != std::string_view::npos) {
      std::string_view bits = host.substr(slash + 1);
      // At most three digits, so std::stoi below can't overflow or throw.
      if (!ParseIp(host.substr(0, slash), e.ip) || bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      e.bits = std::stoi(std::string(bits));
      // PrefixMatch relies on this limit: 32 for IPv4, 128 for IPv6.
      if (e.bits > static_cast<int>(e.ip.size()) * 8) continue;
      no_proxy_entries_.push_back(std::move(e));
      continue;
    }
    if (ParseIp(host, e.ip)) {
      no_proxy_entries_.push_back(std::move(e));
      continue;
    }
    // Only the star goes: "*.example.com" becomes ".example.com", which covers the names below it
    // but not example.com itself.
    if (host.size() >= 2 && host.substr(0, 2) == "*.") host.remove_prefix(1);
    if (host.empty() || host == ".") continue;
    if (host.front() == '.') {
      e.name = std::string(host);
    } else {
      e.name = "." + std::string(host);
      e.match_self = true;
    }
    no_proxy_entries_.push_back(std::move(e));
  }
}

// Local targets go direct whatever the list says. No name is looked up, so a host name that
// resolves into a listed network does not bypass the proxy for that reason.
bool ProxyConfig::Bypasses(std::string_view host_in, std::uint16_t port) const {
  std::string host = Lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  std::vector<unsigned char> ip;
  bool is_ip = ParseIp(host, ip);
  if (is_ip && IsLoopback(ip)) return true;
  if (bypass_all_) return true;
  for (const NoProxyEntry& e : no_proxy_entries_) {
    // An entry with port 0 applies to any port.
    if (e.port != 0 && e.port != port) continue;
    if (!e.ip.empty()) {
      if (!is_ip) continue;
      if (e.bits >= 0 ? PrefixMatch(e.ip, e.bits, ip) : e.ip == ip) return true;
      // Address entries have an empty name, which every host ends with, so they must not reach the
      // name test below.
      continue;
    }
    // ".example.com" covers every name below it; "example.com" also covers itself.
    if (host.size() > e.name.size() && host.ends_with(e.name)) return true;
    if (e.match_self && std::string_view(host) == std::string_view(e.name).substr(1)) {
      return true;
    }
  }
  return false;
}

// A choice returned untouched means a direct connection. The bypass and empty-value checks come
// first, so the CGI refusal strikes only a plain request that would really use the proxy;
// https_proxy_ is not subject to it.
ProxyChoice ProxyConfig::ForRequest(bool secure, std::string_view host,
                                    std::uint16_t port) const {
  ProxyChoice choice;
  if (Bypasses(host, port)) return choice;
  const std::string& value = secure ? https_proxy_ : http_proxy_;
  if (value.empty()) return choice;
  if (!secure && cgi_) {
    // In a CGI program HTTP_PROXY can be set by a client's "Proxy:" request header, so a plain
    // request must not trust it.
    choice.err = base::Error("refusing to use HTTP_PROXY value in CGI environment");
    return choice;
  }
  ProxyUrl url;
  if (base::Error err = ParseProxyUrl(value, url)) {
    choice.err = err;
    return choice;
  }
  choice.proxy = std::move(url);
  return choice;
}

}  // namespace tunnel::net
