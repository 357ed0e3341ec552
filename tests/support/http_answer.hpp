// An HTTP/1.1 answer as a test reads it off the wire: status, head and body, and header values
// looked up without regard to case.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel::testsupport {

// The value of header name in head ("Name: value" lines separated by CRLF, the first line being
// the request or status line), compared case-insensitively; nullopt when absent.
inline std::optional<std::string> HeaderValue(const std::string& head, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string key = "\r\n" + lower(name) + ":";
  auto pos = lower(head).find(key);
  if (pos == std::string::npos) return std::nullopt;
  pos += key.size();
  auto end = head.find("\r\n", pos);
  std::string v = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

struct HttpAnswer {
  int status = 0;    // 0 when the bytes are no HTTP/1.1 answer
  std::string head;  // status line and headers, each ending in CRLF
  std::string body;  // everything behind the blank line
  std::string Header(const std::string& name) const { return HeaderValue(head, name).value_or(""); }
};

// One HTTP/1.1 answer that ends with the connection.
inline HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer a;
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// Text as a regular expression that matches exactly it (POSIX extended syntax, as gtest's
// MatchesRegex uses on this system).
inline std::string RegexQuote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// libcurl's own words for a request whose time ran out before any answer came; the figure is
// the time it measured, which varies.
inline constexpr const char* kCurlTimedOut =
    "Operation timed out after [0-9]+ milliseconds with 0 bytes received";

}  // namespace tunnel::testsupport
