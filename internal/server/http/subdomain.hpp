// Subdomains: the name an agent claims and the part of a visitor's Host that names it.
#pragma once

#include <string>
#include <string_view>

namespace tunnel::server {

// "app.localhost:8080" with base "localhost" gives "app"; letter case is ignored (the result is
// lower case); a host that is not under the base gives "".
std::string SubdomainOf(std::string host, const std::string& base_domain);

// A subdomain an agent may claim: one DNS label of lower-case letters, digits and inner hyphens,
// at most 63 characters.
bool IsValidSubdomain(std::string_view label);

}  // namespace tunnel::server
