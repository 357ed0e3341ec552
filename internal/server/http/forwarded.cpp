/*
 * Turns the operator's list of proxies into networks, then walks a forwarding header from right to
 * left to find the client behind them. Parse fills nets_, Contains tests an address against it,
 * and ClientOf relies on Contains to decide how far left to go. Both sides pass through Plain
 * before they are compared, so an IPv4 network also matches a peer that arrived over an IPv6
 * socket. ClientOf does not test peer itself: whether to believe the header at all is for the
 * caller to settle first.
 */
#include "internal/server/http/forwarded.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"

namespace tunnel::server {
namespace ip = boost::asio::ip;
using base::AsciiLower;
using base::Trim;

namespace {

// An IPv4 address seen through an IPv6 socket is still that IPv4 address.
ip::address Plain(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// An IPv4 address fills the first four bytes and leaves the rest zero, so SamePrefix can index
// either family the same way.
std::array<unsigned char, 16> Bytes(const ip::address& a) {
  std::array<unsigned char, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

bool SamePrefix(const ip::address& a, const ip::address& b, int prefix) {
  if (a.is_v4() != b.is_v4()) return false;
  auto x = Bytes(a), y = Bytes(b);
  for (int i = 0; prefix > 0; ++i, prefix -= 8) {
    const unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

// One X-Forwarded-For entry: an address, possibly "[v6]" or with a port ("1.2.3.4:5678").
std::optional<ip::address> EntryAddress(std::string_view e) {
  e = Trim(e);
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e = e.substr(1, close - 1);
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    // One colon means a port follows, since an IPv6 address has at least two; a bare "::1" stays
    // whole.
    e = e.substr(0, e.find(':'));
  }
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(e), ec);
  if (ec) return std::nullopt;
  return Plain(a);
}

}  // namespace

std::pair<TrustedProxies, base::Error> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    // The list moves on before an empty item is skipped, or "a,,b" would loop forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    const auto bad = [&] {
      return std::pair{TrustedProxies{},
                       base::Error("invalid trusted proxy " + base::Quote(std::string(item)) +
                                   ": want an address or a network such as 10.0.0.0/8")};
    };
    Net net;
    std::string_view addr = item;
    const auto slash = item.find('/');
    if (slash != std::string_view::npos) addr = item.substr(0, slash);
    boost::system::error_code ec;
    net.base = Plain(ip::make_address(std::string(addr), ec));
    if (ec) return bad();
    const int bits = net.base.is_v4() ? 32 : 128;
    net.prefix = bits;
    if (slash != std::string_view::npos) {
      std::string_view p = item.substr(slash + 1);
      auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), net.prefix);
      // The number must use up all the text, so "/8x" and a bare "/" are refused.
      if (err != std::errc() || end != p.data() + p.size() || net.prefix < 0 || net.prefix > bits) {
        return bad();
      }
    }
    out.nets_.push_back(net);
  }
  return {out, {}};
}

bool TrustedProxies::Contains(const ip::address& addr) const {
  const ip::address a = Plain(addr);
  for (const Net& n : nets_) {
    if (SamePrefix(a, n.base, n.prefix)) return true;
  }
  return false;
}

ip::address TrustedProxies::ClientOf(const ip::address& peer,
                                     std::string_view forwarded_for) const {
  if (Trim(forwarded_for).empty()) return Plain(peer);
  std::vector<std::string_view> entries;
  while (true) {
    const auto comma = forwarded_for.find(',');
    entries.push_back(forwarded_for.substr(0, comma));
    if (comma == std::string_view::npos) break;
    forwarded_for.remove_prefix(comma + 1);
  }
  std::optional<ip::address> a;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    a = EntryAddress(*it);
    if (!a) return ip::address();  // malformed: trust nothing further left either
    if (!Contains(*a)) return *a;
  }
  return *a;  // proxies all the way: the first of them saw the client
}

// A list such as "https, http" equals neither word and gives fallback. The result may be a view of
// fallback's own characters, so those must outlive it.
std::string_view ForwardedScheme(std::string_view forwarded_proto, std::string_view fallback) {
  const std::string proto = AsciiLower(Trim(forwarded_proto));
  if (proto == "https") return "https";
  if (proto == "http") return "http";
  return fallback;
}

}  // namespace tunnel::server
