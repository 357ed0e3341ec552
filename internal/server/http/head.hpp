// Reading a request head as HTTP/1.1 asks of a server, with a size limit and a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/tls.hpp"

namespace tunnel::server {

namespace detail {
// Every head byte of every request followed is looked up here: a table, not a search.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// tchar of RFC 9110: what a field name (and a method) is made of. Inline: it runs per byte.
inline bool IsTokenChar(unsigned char c) { return detail::kTokenChars[c]; }

// The header fields of a request head, read as HTTP/1.1 asks of a server (RFC 9112): every line
// ends with CRLF, a field name is a token directly followed by the colon, a line folded onto the
// one before it (obs-fold) is refused, and so is a second Host line. Anything else a proxy and
// this server could read differently is refused too, so that no two readers disagree on what
// the request says.
struct HeadFields {
  bool ok = false;
  std::string error;  // why the head was refused, for the 400 answer
  // Names in lower case, values without the whitespace around them, in the order sent.
  std::vector<std::pair<std::string, std::string>> fields;

  // Every line of a field joined with ", ": a list sent as several lines (a proxy appending its
  // own X-Forwarded-For line, say) is one list. "" when absent.
  std::string List(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  // The Host field's value, "" when absent.
  std::string Host() const { return List("host"); }
};

// head holds the request line and the fields, up to and including the blank line that ends
// them; bytes after it are not looked at.
HeadFields ParseHead(std::string_view head);

enum class HeadStatus { kOk, kMalformed, kTooLarge, kTimeout, kClosed };

struct HeadResult {
  HeadStatus status = HeadStatus::kClosed;
  HeadFields fields;  // parsed when status is kOk or kMalformed
};

// Reads until the blank line that ends the head (bytes after it stay in head too), at most
// max_size bytes, until deadline however slowly the bytes trickle in. On a timeout the
// connection is still open, so the caller can answer.
template <class Stream>
boost::asio::awaitable<HeadResult> ReadRequestHead(Stream& stream, std::string& head,
                                                   std::size_t max_size,
                                                   std::chrono::steady_clock::time_point deadline);

extern template boost::asio::awaitable<HeadResult> ReadRequestHead(
    boost::asio::ip::tcp::socket&, std::string&, std::size_t,
    std::chrono::steady_clock::time_point);
extern template boost::asio::awaitable<HeadResult> ReadRequestHead(
    TlsSocket&, std::string&, std::size_t, std::chrono::steady_clock::time_point);

}  // namespace tunnel::server
