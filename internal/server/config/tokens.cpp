/*
 * Turns the text of a tokens file into two disjoint collections: tokens good for any free
 * subdomain, and tokens tied to their own set. LoadTokensFile reads the whole file and hands it to
 * ParseTokens, which walks it line by line, splitting and checking each line with the small
 * helpers above it. Two maps remember the line where each token and subdomain first appeared, so a
 * conflict can point back to it. The first bad line ends the parse with an error and an empty
 * list, never a partial one.
 */
#include "internal/server/config/tokens.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"
#include "internal/server/http/subdomain.hpp"

namespace tunnel::server {

namespace {

// '\r' counts as blank, so the one a CRLF ending leaves on the line falls away; '\n' never gets
// here from ParseTokens, which cuts lines at it.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Whitespace-separated fields up to the first one that starts a comment.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    // '#' counts only at the start of a field: "ab#c" is one whole token, while "ab #c" gives just
    // "ab".
    if (i == line.size() || line[i] == '#') break;
    std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A header value cannot carry control characters, so such a token could never be presented.
bool UsableToken(std::string_view token) {
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and fail the test
  // below as control characters.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

base::Error LineError(std::size_t line, std::string_view what) {
  return base::Error("line " + std::to_string(line) + ": " + std::string(what));
}

}  // namespace

std::pair<TokenList, base::Error> ParseTokens(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // editors on some systems add it
  TokenList list;
  std::map<std::string, std::size_t> token_line;      // where each token was first seen
  std::map<std::string, std::size_t> subdomain_line;  // where each bound subdomain was listed
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    std::vector<std::string_view> fields = Fields(line);
    if (fields.empty()) continue;
    if (fields.size() > 2) {
      return {{},
              LineError(number,
                        "expected a token, then optionally a comma-separated list of "
                        "subdomains without spaces")};
    }
    const std::string token(fields[0]);
    if (!UsableToken(token)) return {{}, LineError(number, "the token has control characters")};
    std::set<std::string> subdomains;
    if (fields.size() == 2) {
      std::string_view rest = fields[1];
      for (;;) {
        std::size_t comma = rest.find(',');
        // Lowered before the checks, so "Shop" on one line and "shop" on another collide.
        std::string name = base::AsciiLower(rest.substr(0, comma));
        if (!IsValidSubdomain(name)) {
          return {{},
                  LineError(number, "invalid subdomain " + base::Quote(name) +
                                        ": use letters, digits and inner hyphens, at most 63")};
        }
        // A name repeated within one line, as in "shop,shop", passes and the set keeps it once.
        if (auto it = subdomain_line.find(name);
            it != subdomain_line.end() && it->second != number) {
          return {{},
                  LineError(number, "subdomain " + base::Quote(name) +
                                        " is already bound to the token on line " +
                                        std::to_string(it->second))};
        }
        // This copies the name, so it must come before the move below.
        subdomain_line.emplace(name, number);
        subdomains.insert(std::move(name));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // A token listed twice without subdomains is harmless; with subdomains on either line the
    // two lines would disagree on what it may claim.
    if (auto it = token_line.find(token); it != token_line.end()) {
      // The second test catches a bare repeat of a token that was bound earlier.
      if (!subdomains.empty() || list.bound.count(token) != 0) {
        return {{},
                LineError(number, "the token on this line is already listed on line " +
                                      std::to_string(it->second) +
                                      " (give all its subdomains on one line)")};
      }
      continue;
    }
    token_line.emplace(token, number);
    if (subdomains.empty()) {
      list.unbound.insert(token);
    } else {
      list.bound.emplace(token, std::move(subdomains));
    }
  }
  return {std::move(list), {}};
}

std::pair<TokenList, base::Error> LoadTokensFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Error("cannot read tokens file " + base::Quote(path))};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {{}, base::Error("cannot read tokens file " + base::Quote(path))};
  auto [list, err] = ParseTokens(text.str());
  if (err) return {{}, base::Error::Wrap("tokens file " + base::Quote(path), err)};
  return {std::move(list), {}};
}

}  // namespace tunnel::server
