/*
 * Builds the control URL from a server address, parses ws, wss, http and https URLs into the
 * fields a connection and its upgrade request need, and resolves redirects. ParseUrl is the single
 * gate: ResolveLocation only puts together an absolute URL as text and passes it there, so a
 * redirect meets the same checks as a typed address. Failures come back as a base::Error that
 * mostly quotes the input. Nothing here keeps state between calls.
 */
#include "internal/websocket/url.hpp"

#include <cctype>
#include <optional>

#include "internal/base/quote.hpp"
#include "internal/net/url.hpp"
#include "internal/websocket/errors.hpp"

namespace tunnel::websocket {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can have, hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up pass, so a host name written in UTF-8 is accepted as it stands.
bool HostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || u >= 0x80) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Spaces and bytes outside ASCII are escaped in the request target, as browsers and HTTP
// clients do; everything else goes out as written.
std::string EscapeTarget(std::string_view t) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a signed char would never reach 0x80 and would give a
  // negative index into kHex. Byte 0xC3 becomes "%C3". A '%' already in the text is kept, so
  // existing escapes are not escaped twice.
  for (unsigned char c : t) {
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

base::Error ParseError(std::string_view text, std::string_view why) {
  return base::Error("parse " + base::Quote(text) + ": " + std::string(why));
}
base::Error ParseError(std::string_view text, Errc why) {
  return base::Error::Wrap("parse " + base::Quote(text), MakeError(why));
}

}  // namespace

std::string ControlURL(std::string_view addr) {
  std::string base;
  if (addr.starts_with("http://")) {
    base = "ws://" + std::string(addr.substr(7));
  } else if (addr.starts_with("https://")) {
    base = "wss://" + std::string(addr.substr(8));
  } else if (addr.starts_with("ws://") || addr.starts_with("wss://")) {
    base = addr;
  } else {
    base = "ws://" + std::string(addr);
  }
  return base + "/_control";
}

bool HostWithin(std::string_view host, std::string_view domain) {
  std::string h = Lower(host), d = Lower(domain);
  if (h == d) return true;
  // The dot test keeps "badexample.com" out of "example.com" while "a.example.com" is in. The size
  // test comes first so the index cannot wrap, and it also turns down ".example.com", which has no
  // label before the dot.
  return h.size() > d.size() + 1 && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

base::Error ParseUrl(std::string_view text, Url* out) {
  // Checked before anything is cut up, because a CR or LF kept in the authority or target could
  // break the request's lines.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return ParseError(text, Errc::kUrlControlCharacter);
  }
  const net::UrlParts parts = net::SplitUrl(text);
  if (!parts.has_scheme || parts.scheme.empty()) return ParseError(text, Errc::kUrlMissingScheme);
  std::string scheme = Lower(parts.scheme);
  if (scheme == "ws" || scheme == "http") {
    out->secure = false;
  } else if (scheme == "wss" || scheme == "https") {
    out->secure = true;
  } else {
    return base::Error("unsupported protocol scheme " + base::Quote(scheme));
  }
  // Any userinfo is dropped: none of it goes out.
  switch (parts.host_syntax) {
    case net::HostSyntax::kOk: break;
    case net::HostSyntax::kMissingBracket: return ParseError(text, Errc::kUrlMissingBracket);
    case net::HostSyntax::kTextAfterBracket: return ParseError(text, Errc::kUrlPortAfterBracket);
  }
  const std::string_view host = parts.host;
  if (parts.bracketed) {
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
        return ParseError(text, Errc::kUrlBadIPv6);
      }
    }
  } else {
    for (char c : host) {
      if (!HostChar(c)) {
        return ParseError(text,
                          "invalid character " + base::Quote(std::string(1, c)) + " in host name");
      }
    }
  }
  // Both loops above let an empty host pass, so it needs its own check.
  if (host.empty()) return ParseError(text, Errc::kUrlMissingHost);
  std::uint16_t port = out->secure ? 443 : 80;
  if (!parts.port.empty()) {
    std::optional<std::uint16_t> written = net::ParsePort(parts.port);
    if (!written) {
      return ParseError(
          text, "invalid port " + base::Quote(":" + std::string(parts.port)) + " after host");
    }
    port = *written;
  }
  std::string_view tail = parts.rest;
  // The fragment is cut before escaping. After that "?a=1" becomes "/?a=1" and an empty tail
  // becomes "/".
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target = EscapeTarget(tail);
  if (target.empty() || target[0] != '/') target = "/" + target;

  // Written only after the last check: on an error these four fields keep their old values, though
  // secure may already have changed.
  out->host = std::string(host);
  out->port = port;
  out->authority = std::string(parts.authority);
  out->target = std::move(target);
  return base::Error();
}

base::Error ResolveLocation(const Url& base, std::string_view loc, Url* out) {
  if (loc.find("://") != std::string_view::npos && loc.find("://") < loc.find_first_of("/?#")) {
    return ParseUrl(loc, out);
  }
  std::string scheme = base.secure ? "https:" : "http:";
  if (loc.starts_with("//")) return ParseUrl(scheme + std::string(loc), out);
  std::string prefix = scheme + "//" + base.authority;
  if (loc.starts_with("/")) return ParseUrl(prefix + std::string(loc), out);
  // Relative path: against the directory of the base target, query dropped.
  std::string dir = base.target.substr(0, base.target.find('?'));
  // A base target "/a/b?x=1" leaves "/a/", so "c" resolves to "/a/c".
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (loc.empty()) return ParseUrl(prefix + base.target, out);
  // A query alone keeps the whole path: "?x=2" against "/a/b?x=1" gives "/a/b?x=2".
  if (loc.starts_with("?"))
    return ParseUrl(prefix + base.target.substr(0, base.target.find('?')) + std::string(loc), out);
  return ParseUrl(prefix + dir + std::string(loc), out);
}

}  // namespace tunnel::websocket
