// The tokens file: which tokens the control endpoint accepts, and the subdomains a token is
// bound to. One token per line, optionally followed by a comma-separated list of subdomains:
//
//   # comments and blank lines are ignored; CRLF line ends are fine
//   3f9c...e1              any free subdomain
//   77ab...02 shop,blog    only "shop" and "blog", and nobody else may claim them
//
// Errors name the line, never the token on it: the message goes to a log.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace tunnel::server {

struct TokenList {
  std::set<std::string> unbound;                       // any free subdomain
  std::map<std::string, std::set<std::string>> bound;  // token -> its subdomains (lower case)
};

std::pair<TokenList, base::Error> ParseTokens(std::string_view text);

// Reads and parses the file; errors start with the file's name.
std::pair<TokenList, base::Error> LoadTokensFile(const std::string& path);

}  // namespace tunnel::server
