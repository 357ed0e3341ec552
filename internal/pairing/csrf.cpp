/*
 * Guards the verification page's posts in two separate ways. CheckPost judges the headers: Host
 * must name this server, and then Origin, Sec-Fetch-Site and the content type must fit a post from
 * the page itself. FormValues issues random values and redeems each at most once, so a post can be
 * made to carry something read from the page. It keeps two maps in step without a lock, so calls
 * on one object must not overlap. Host and Origin both go through ParseAuthority, which makes them
 * comparable.
 */
#include "internal/pairing/csrf.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/range/iterator_range.hpp>

#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"

namespace tunnel::pairing {
namespace http = boost::beast::http;
using base::AsciiLower;
using base::Trim;

namespace {
constexpr std::size_t kValueBytes = 32;

std::string_view Sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view DefaultPort(std::string_view scheme) {
  return scheme == "https" ? "443" : "80";
}

// The origin the browser saw this server at is the listener's scheme with the Host header; an
// Origin naming anything else (another site, "null", a different port) is not this page.
bool IsOwnOrigin(std::string_view origin, std::string_view scheme, const Authority& own) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string origin_scheme = AsciiLower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  // An origin has no path, so a value with one is refused rather than cut.
  if (rest.find('/') != std::string_view::npos) return false;
  Authority a = ParseAuthority(rest);
  if (a.host.empty()) return false;
  std::string_view port = a.port.empty() ? DefaultPort(origin_scheme) : a.port;
  std::string_view own_port = own.port.empty() ? DefaultPort(scheme) : own.port;
  return origin_scheme == scheme && a.host == own.host && port == own_port;
}
}  // namespace

// Each byte becomes two digits, high half first: 0x4f gives "4f". The loop reads unsigned char
// because a negative char would index outside kHex.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A capacity of 0 becomes 1: Issue evicts while the size is at or above it, and with 0 it would
// look for an oldest entry in an empty map.
FormValues::FormValues(std::size_t capacity, Clock::duration lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime) {}

// Both maps must lose the entry together, since DropExpired and Issue look up a value from by_seq_
// in by_value_ without checking that it is there. The number is read first, as erasing from
// by_value_ destroys it.
void FormValues::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  by_seq_.erase(it->second.seq);
  by_value_.erase(it);
}

void FormValues::DropExpired(Clock::time_point now) {
  // Every value lives as long as the others, so issue order is expiry order.
  while (!by_seq_.empty()) {
    auto it = by_value_.find(by_seq_.begin()->second);
    if (it->second.expires > now) break;
    Erase(it);
  }
}

std::string FormValues::Issue(std::string_view host, std::string_view subject,
                              Clock::time_point now) {
  // Expired values go first, so a live one is pushed out only when live ones alone fill the table.
  // With capacity 2 and live entries 0 and 1, entry 0 gives way and the new one becomes 2.
  DropExpired(now);
  std::string value = RandomHex(kValueBytes);
  // A duplicate is refused because emplace would keep the old entry, leaving two numbers in
  // by_seq_ for one value.
  if (value.empty() || by_value_.count(value) != 0) return "";
  while (by_value_.size() >= capacity_) Erase(by_value_.find(by_seq_.begin()->second));
  const std::uint64_t seq = next_seq_++;
  by_seq_.emplace(seq, value);
  by_value_.emplace(value, Entry{seq, AsciiLower(host), std::string(subject), now + lifetime_});
  return value;
}

std::optional<std::string> FormValues::Redeem(std::string_view value, std::string_view host,
                                              Clock::time_point now) {
  DropExpired(now);
  auto it = by_value_.find(std::string(value));
  if (it == by_value_.end()) return std::nullopt;
  std::optional<std::string> subject;
  // Moved out before Erase destroys the entry, which happens on a host mismatch too. A value
  // issued about nothing gives an empty string, which is not the same as nullopt.
  if (it->second.host == AsciiLower(host)) subject = std::move(it->second.subject);
  Erase(it);
  return subject;
}

Authority ParseAuthority(std::string_view text) {
  Authority a;
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {};
    host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {};
      port = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return {};
  } else {
    // The first ':' splits, so in "a:1:2" the port is "1:2", which the digit test below refuses.
    // An IPv6 address needs its brackets.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    std::string lower = AsciiLower(host);
    if (lower.empty() || lower.size() > 253 ||
        !std::all_of(lower.begin(), lower.end(), IsNameChar)) {
      return {};
    }
  }
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  // At most five digits are left by now, so stoul cannot throw.
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return {};
  a.host = AsciiLower(host);
  a.port = std::string(port);
  return a;
}

bool IsOwnHost(std::string_view host_header, const OwnNames& names) {
  Authority a = ParseAuthority(Trim(host_header));
  if (a.host.empty()) return false;
  // A browser sends an IP literal only when the address bar holds one, so no other site can
  // make it send one of ours, and a rebound DNS name never arrives as one.
  if (a.host.starts_with('[')) return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(a.host, ec);
  // a.host is lower case here, so base_domain matches only when it is given in lower case.
  if (!ec || a.host == "localhost" || a.host == names.base_domain) return true;
  return names.extra != nullptr &&
         std::find(names.extra->begin(), names.extra->end(), a.host) != names.extra->end();
}

Forgery CheckPost(const HttpRequest& req, std::string_view scheme, const OwnNames& names) {
  // A DNS name that someone else controls can be pointed at this server; the browser then sends
  // that name as Host and treats our page as that site's own, so only our names are trusted.
  const std::string_view host = Trim(Sv(req[http::field::host]));
  // A request without a Host header gives an empty text and is refused here as well.
  if (!IsOwnHost(host, names)) return Forgery::kForeignHost;
  const Authority own = ParseAuthority(host);
  // An absent Origin passes, as does an absent Sec-Fetch-Site below; when the header is repeated,
  // every copy has to match.
  for (const auto& f : boost::make_iterator_range(req.equal_range(http::field::origin))) {
    if (!IsOwnOrigin(Trim(Sv(f.value())), scheme, own)) return Forgery::kCrossOrigin;
  }
  for (const auto& f : boost::make_iterator_range(req.equal_range("Sec-Fetch-Site"))) {
    if (AsciiLower(Trim(Sv(f.value()))) != "same-origin") return Forgery::kCrossSite;
  }
  // Other sites can send a simple form post without asking, but only a browser's own form
  // encodes it this way; text/plain and multipart bodies are how forged posts usually come.
  std::string_view type = Sv(req[http::field::content_type]);
  // Parameters are cut off, so "application/x-www-form-urlencoded; charset=UTF-8" passes. Without
  // a ';' find gives npos and the whole text stays.
  type = Trim(type.substr(0, type.find(';')));
  if (AsciiLower(type) != "application/x-www-form-urlencoded") return Forgery::kNotForm;
  return Forgery::kNone;
}

std::string_view Explain(Forgery f) {
  switch (f) {
    case Forgery::kNone: return "";
    case Forgery::kForeignHost:
      return "This page was opened under a name this server does not answer to. Open it at the "
             "server's own address (the server's -hostname option adds names).";
    case Forgery::kCrossOrigin: return "The approval was sent by another site, not by this page.";
    case Forgery::kCrossSite:
      return "Your browser reports that the approval did not come from this page.";
    case Forgery::kNotForm: return "The approval was not sent by this page's form.";
  }
  return "";
}

std::string_view Label(Forgery f) {
  switch (f) {
    case Forgery::kNone: return "";
    case Forgery::kForeignHost: return "approval_foreign_host";
    case Forgery::kCrossOrigin: return "approval_cross_origin";
    case Forgery::kCrossSite: return "approval_cross_site";
    case Forgery::kNotForm: return "approval_not_form";
  }
  return "";
}

// The first field of that name wins, and names are compared without decoding. In
// "a=1&code=AB%2D12+x" the name "code" gives "AB-12 x": %2D is 2 * 16 + 13 = 45, the '-'.
std::string FormValue(std::string_view body, std::string_view name) {
  std::size_t pos = 0;
  // pos may equal the size, for an empty body or after a trailing '&'; substr accepts that and
  // gives an empty pair.
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    std::string_view pair =
        body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The length test keeps pair[name.size()] in range, and the '=' keeps "code" from matching
    // "codes=1".
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      std::string out;
      std::string_view v = pair.substr(name.size() + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && base::HexDigit(v[i + 1]) >= 0 &&
                   base::HexDigit(v[i + 2]) >= 0) {
          out += static_cast<char>(base::HexDigit(v[i + 1]) * 16 + base::HexDigit(v[i + 2]));
          i += 2;
        } else {
          // A '%' without two hex digits behind it is kept as written.
          out += v[i];
        }
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "";
}

}  // namespace tunnel::pairing
