// One tunnel attempt: the control connection to the server, the client multiplexer session over
// it, and the forwarding of every stream the server opens to a fresh local TCP connection.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"

namespace tunnel::agent {

struct Config {
  std::string ServerAddr;  // after substitution of the default, with or without scheme
  std::string LocalAddr;   // host:port of the local service
  std::string Subdomain;
  std::string AuthToken;   // never logged
};

// Runs one tunnel attempt on the calling coroutine's executor. Returns only with an error: the
// attempt failed or the session ended. Forwarding tasks it started may outlive it.
boost::asio::awaitable<base::Error> Start(Config cfg);

}  // namespace tunnel::agent
