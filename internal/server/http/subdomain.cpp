/*
 * Cuts the base domain off a Host value to find the subdomain, and checks the form of a name to be
 * claimed.
 */
#include "internal/server/http/subdomain.hpp"

#include <algorithm>

#include "internal/base/text.hpp"

namespace tunnel::server {
using base::AsciiLower;

std::string SubdomainOf(std::string host, const std::string& base_domain) {
  host = AsciiLower(host);
  // Drop the port; an IPv6 literal has no subdomain anyway.
  if (!host.empty() && host.front() == '[') return "";
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  // The leading dot keeps "myexample.com" from passing as a subdomain of "example.com".
  std::string suffix = "." + AsciiLower(base_domain);
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  // This may hold several labels: "a.b.localhost" gives "a.b", which IsValidSubdomain refuses for
  // its dot.
  return host.substr(0, host.size() - suffix.size());
}

bool IsValidSubdomain(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace tunnel::server
