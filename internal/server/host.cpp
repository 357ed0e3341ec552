/*
 * Collects a request head from a connection and works out which subdomain it asks for.
 * ReadRequestHead gathers bytes up to the blank line, then has HostHeader pick the Host value out
 * through HeaderValue. SubdomainOf cuts such a value down to the part before the base domain, and
 * IsValidSubdomain tells whether a name is a single well-formed label. The text helpers keep no
 * state; only the reader touches the socket.
 */
#include "internal/server/host.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/async/deadline.hpp"

namespace tunnel::server {
namespace asio = boost::asio;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  const std::string want = AsciiLower(name);
  // Starting at the first line feed skips the request line, which is no header.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t end = head.find('\n', pos + 1);
    std::string_view line =
        head.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    // The blank line ends the headers, so body bytes after it are never taken for one.
    if (Trim(line).empty()) break;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (AsciiLower(Trim(line.substr(0, colon))) == want) {
        return std::string(Trim(line.substr(colon + 1)));
      }
    }
    pos = end;
  }
  return "";
}

std::string HostHeader(std::string_view head) {
  return HeaderValue(head, "host");
}

std::string SubdomainOf(std::string host, const std::string& base_domain) {
  host = AsciiLower(host);
  // Drop the port; an IPv6 literal has no subdomain anyway.
  if (!host.empty() && host.front() == '[') return "";
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string suffix = "." + AsciiLower(base_domain);
  // The suffix's leading dot makes "myapp.localhost" match but "myapplocalhost" not, and the size
  // test refuses a bare ".localhost". Deeper names stay whole: "a.b.localhost" gives "a.b", which
  // IsValidSubdomain refuses for its dot.
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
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

template <class Stream>
asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    Stream& stream, std::string& head, std::size_t max_size,
    std::chrono::steady_clock::duration timeout) {
  // Cancelling (not closing) ends the pending read and leaves the connection to answer on.
  auto& socket = Lowest(stream);
  base::Deadline deadline(socket.get_executor(), timeout, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  char buf[4096];
  std::pair<HeadStatus, std::string> result{HeadStatus::kClosed, ""};
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Checked before ec, since the cancelled read also reports an error and would otherwise come
    // out as kClosed.
    if (deadline.Fired()) {
      result.first = HeadStatus::kTimeout;
      break;
    }
    if (ec) break;
    // The blank line's four bytes may be split between reads, so the search backs up three: with
    // 100 bytes held, it starts at 97.
    std::size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buf, n);
    std::size_t end = head.find("\r\n\r\n", scan_from);
    // Only the head counts against max_size, not bytes read past it. A head ending beyond the
    // limit falls through to kTooLarge below.
    if (end != std::string::npos && end + 4 <= max_size) {
      result = {HeadStatus::kOk, HostHeader(std::string_view(head).substr(0, end + 4))};
      break;
    }
    if (head.size() > max_size) {
      result.first = HeadStatus::kTooLarge;
      break;
    }
  }
  // The connection outlives this call, so the deadline must not stay behind to cancel the caller's
  // next operation.
  deadline.Disarm();
  co_return result;
}

// The template's body is visible only here, so another stream type needs its own instantiation.
template asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    asio::ip::tcp::socket&, std::string&, std::size_t, std::chrono::steady_clock::duration);
template asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    TlsSocket&, std::string&, std::size_t, std::chrono::steady_clock::duration);

}  // namespace tunnel::server
