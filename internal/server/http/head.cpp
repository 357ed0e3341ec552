/*
 * Collects bytes from a plain or TLS stream until the blank line that ends a request head, then
 * checks and splits them. ReadRequestHead owns the waiting, the size limit and the deadline;
 * ParseHead works on finished text and does no I/O. A refusal comes back as a HeadFields with ok
 * false and a reason, which ReadRequestHead reports as kMalformed. Bytes read past the head remain
 * in the caller's string, where the body or a next request begins.
 */
#include "internal/server/http/head.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/async/deadline.hpp"
#include "internal/base/text.hpp"

namespace tunnel::server {
namespace asio = boost::asio;

using base::AsciiLower;
using base::Trim;

namespace {

// Starts from a fresh HeadFields, so fields already collected before the fault are not handed out.
HeadFields Refuse(std::string why) {
  HeadFields f;
  f.error = std::move(why);
  return f;
}

}  // namespace

// The comparison is exact and names are stored in lower case, so name must be given in lower case
// too.
std::string HeadFields::List(std::string_view name) const {
  std::string out;
  for (const auto& [n, v] : fields) {
    if (n != name) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::size_t HeadFields::Count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
}

HeadFields ParseHead(std::string_view head) {
  HeadFields out;
  // Empty lines before the request line are ignored, as HTTP asks of a server.
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  bool first = true;
  for (;;) {
    const std::size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return Refuse("request head not ended by an empty line");
    // Testing lf == 0 first keeps head[lf - 1] inside the text.
    if (lf == 0 || head[lf - 1] != '\r') return Refuse("line not ended by CRLF");
    const std::string_view line = head.substr(0, lf - 1);
    head.remove_prefix(lf + 1);
    // The line's own CR is already cut off, so one found here stands alone; some readers would
    // take it for a line end and see other fields.
    if (line.find('\r') != std::string_view::npos) return Refuse("stray CR in a line");
    if (line.find('\0') != std::string_view::npos) return Refuse("NUL in a line");
    if (first) {
      // method SP request-target SP HTTP-version
      first = false;
      // Only the method is checked: in "GET / HTTP/1.1" sp is 3 and the three characters before it
      // must be token characters. Target and version pass unread.
      const std::size_t sp = line.find(' ');
      if (line.empty() || sp == 0 || sp == std::string_view::npos ||
          !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(sp),
                       [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
        return Refuse("malformed request line");
      }
      continue;
    }
    if (line.empty()) break;
    // The empty line has been dealt with above, so front() has a character to look at.
    if (line.front() == ' ' || line.front() == '\t') return Refuse("folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refuse("malformed header line");
    const std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Host : x" is refused here.
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
      return Refuse("malformed header name");
    }
    out.fields.emplace_back(AsciiLower(name), std::string(Trim(line.substr(colon + 1))));
  }
  // A head without Host passes; what that means is left to the caller.
  if (out.Count("host") > 1) return Refuse("more than one Host header");
  out.ok = true;
  return out;
}

template <class Stream>
asio::awaitable<HeadResult> ReadRequestHead(Stream& stream, std::string& head, std::size_t max_size,
                                            std::chrono::steady_clock::time_point until) {
  // Cancelling (not closing) ends the pending read and leaves the connection to answer on. One
  // deadline for the whole head: bytes that trickle in never extend it.
  auto& socket = Lowest(stream);
  // (A deadline already past still fires: zero would mean no limit at all.)
  const auto left = std::max<std::chrono::steady_clock::duration>(
      until - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  // The callback refers to the socket, which therefore has to live until the deadline is disarmed.
  base::Deadline deadline(socket.get_executor(), left, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  char buf[4096];
  HeadResult result;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // This comes before ec because the cancelled read also ends with an error, which would
    // otherwise be reported as kClosed.
    if (deadline.Fired()) {
      result.status = HeadStatus::kTimeout;
      break;
    }
    // The status keeps its initial kClosed.
    if (ec) break;
    // The blank line may be split between two reads. With 100 bytes held the search starts at 97,
    // so three old bytes and one new one still match, without rescanning the whole head.
    std::size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buf, n);
    std::size_t end = head.find("\r\n\r\n", scan_from);
    // The limit applies to the head alone: bytes after it may exceed max_size. A head that ends
    // beyond the limit falls through to kTooLarge.
    if (end != std::string::npos && end + 4 <= max_size) {
      result.fields = ParseHead(std::string_view(head).substr(0, end + 4));
      result.status = result.fields.ok ? HeadStatus::kOk : HeadStatus::kMalformed;
      break;
    }
    if (head.size() > max_size) {
      result.status = HeadStatus::kTooLarge;
      break;
    }
  }
  // From here on the timer must not cancel what the caller starts on the socket.
  deadline.Disarm();
  co_return result;
}

// The template's body is in this source file, so each stream type needs an instantiation here and
// a matching extern line in the header.
template asio::awaitable<HeadResult> ReadRequestHead(asio::ip::tcp::socket&, std::string&,
                                                     std::size_t,
                                                     std::chrono::steady_clock::time_point);
template asio::awaitable<HeadResult> ReadRequestHead(TlsSocket&, std::string&, std::size_t,
                                                     std::chrono::steady_clock::time_point);

}  // namespace tunnel::server
