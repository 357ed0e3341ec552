// What keeps other sites from approving devices through the operator's browser: single-use
// values that only the server's own verification form carries, and the checks that tell a post
// from that form apart from one another page made the browser send.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tunnel::pairing {

// Random bytes as lower-case hex, for values nobody can guess; empty when the random source fails.
std::string RandomHex(std::size_t bytes);

// Values handed out with each rendering of a form of the verification page. One is good for a
// single post, under the host name its page was rendered for, within its lifetime. A value may be
// bound to a subject (the code whose details a page showed), so that its post can act on that
// code alone. Their number is bounded: when full, the oldest gives way, so a crowd of page loads
// cannot grow memory; at worst a person whose value was pushed out reloads the page.
class FormValues {
 public:
  using Clock = std::chrono::steady_clock;
  FormValues(std::size_t capacity, Clock::duration lifetime);

  // A new value for a form shown under host about subject (empty: about nothing in particular);
  // empty when the random source fails.
  std::string Issue(std::string_view host, std::string_view subject = {},
                    Clock::time_point now = Clock::now());
  // The subject the value was issued with, when it was issued for host, is alive and was not used
  // yet; nullopt otherwise. A known value is used up by any post that names it, accepted or not.
  std::optional<std::string> Redeem(std::string_view value, std::string_view host,
                                    Clock::time_point now = Clock::now());
  std::size_t size() const { return by_value_.size(); }

 private:
  struct Entry {
    std::uint64_t seq;
    std::string host;
    std::string subject;
    Clock::time_point expires;
  };
  void DropExpired(Clock::time_point now);
  void Erase(std::unordered_map<std::string, Entry>::iterator it);

  std::size_t capacity_;
  Clock::duration lifetime_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, std::string> by_seq_;  // issue order, which is also expiry order
  std::unordered_map<std::string, Entry> by_value_;
};

// The names this server answers to on the agents' port: IP literals, "localhost", the base
// domain and the names an operator adds. Subdomains of the base domain are not among them: those
// are the agents' sites, and their pages must never count as the server's own.
struct OwnNames {
  std::string_view base_domain;
  const std::vector<std::string>* extra = nullptr;  // lower case
};

// "host" and "port" of a Host header or of an origin's authority; host lower case, an IPv6
// literal with its brackets.
struct Authority {
  std::string host;
  std::string port;  // digits, or empty
};

// Empty host when the text is not a well-formed authority.
Authority ParseAuthority(std::string_view text);
bool IsOwnHost(std::string_view host_header, const OwnNames& names);

// Why a post to the verification page is not taken as coming from the server's own form;
// kNone when nothing speaks against it (the form value is checked separately).
enum class Forgery { kNone, kForeignHost, kCrossOrigin, kCrossSite, kNotForm };

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
// scheme is the listener's ("http" or "https"): with the Host header it makes the origin the
// browser saw the page at.
Forgery CheckPost(const HttpRequest& req, std::string_view scheme, const OwnNames& names);

// One field of an application/x-www-form-urlencoded body, decoded; "" when absent.
std::string FormValue(std::string_view body, std::string_view name);

// For the page, a sentence a person can act on.
std::string_view Explain(Forgery f);
// For logs and counters, a short word.
std::string_view Label(Forgery f);

}  // namespace tunnel::pairing
