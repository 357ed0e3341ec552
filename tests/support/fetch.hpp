// One plain HTTP/1.1 request to a tunnel server's public port, for tests that check what a
// visitor receives: sent with "Connection: close" and read to the connection's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tunnel::testsupport {

// GET path with the given Host from 127.0.0.1:port. Returns the body of a 200 answer whose
// Content-Length matches the body; otherwise nullopt with the reason in *error.
std::optional<std::string> FetchToEnd(std::uint16_t port, const std::string& host,
                                      const std::string& path, std::string* error);

// The same for a visitor of subdomain: Host "<subdomain>.localhost:<port>".
std::optional<std::string> FetchFromSubdomain(std::uint16_t port, const std::string& subdomain,
                                              const std::string& path, std::string* error);

}  // namespace tunnel::testsupport
