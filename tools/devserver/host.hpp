// Reading a visitor's request head and finding the subdomain its Host header names.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tunnel::devserver {

enum class HeadStatus { kOk, kTooLarge, kTimeout, kClosed };

// Reads until the blank line that ends the head (bytes after it stay in head too), at most
// max_size bytes and timeout. Returns the status and the Host header's value.
boost::asio::awaitable<std::pair<HeadStatus, std::string>> ReadRequestHead(
    boost::asio::ip::tcp::socket& socket, std::string& head, std::size_t max_size,
    std::chrono::steady_clock::duration timeout);

// "app.localhost:8080" with base "localhost" gives "app"; letter case is ignored; a host that is
// not under the base gives "".
std::string SubdomainOf(std::string host, const std::string& base_domain);

// The Host header of a request head, "" when absent.
std::string HostHeader(std::string_view head);

}  // namespace tunnel::devserver
