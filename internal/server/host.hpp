// Reading a visitor's request head and finding the subdomain its Host header names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/server/tls.hpp"

namespace tunnel::server {

enum class HeadStatus { kOk, kTooLarge, kTimeout, kClosed };

// Reads until the blank line that ends the head (bytes after it stay in head too), at most
// max_size bytes and timeout. Returns the status and the Host header's value. On a timeout the
// connection is still open, so the caller can answer.
template <class Stream>
boost::asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    Stream& stream, std::string& head, std::size_t max_size,
    std::chrono::steady_clock::duration timeout);

extern template boost::asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    boost::asio::ip::tcp::socket&, std::string&, std::size_t, std::chrono::steady_clock::duration);
extern template boost::asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    TlsSocket&, std::string&, std::size_t, std::chrono::steady_clock::duration);

// "app.localhost:8080" with base "localhost" gives "app"; letter case is ignored (the result is
// lower case); a host that is not under the base gives "".
std::string SubdomainOf(std::string host, const std::string& base_domain);

// s without the spaces and tabs around it (and a line's trailing CR): a header field's value.
std::string_view Trim(std::string_view s);

// The value of the first header called name (any letter case) in a raw request head; "" when
// there is none.
std::string HeaderValue(std::string_view head, std::string_view name);

// The Host header of a request head, "" when absent.
std::string HostHeader(std::string_view head);

// A subdomain an agent may claim: one DNS label of lower-case letters, digits and inner hyphens,
// at most 63 characters.
bool IsValidSubdomain(std::string_view label);

std::string AsciiLower(std::string_view s);

}  // namespace tunnel::server
