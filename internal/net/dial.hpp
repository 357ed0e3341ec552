// Outgoing connections: name resolution and connect with a time limit, TCP_NODELAY and
// keep-alive, an HTTP CONNECT tunnel through a proxy, and a TLS client that checks the server
// against the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/net/proxy.hpp"
#include "internal/net/transport.hpp"

namespace tunnel::net {

using namespace std::chrono_literals;

struct DialTimeouts {
  std::chrono::steady_clock::duration connect = 30s;  // resolve + TCP connect
  std::chrono::steady_clock::duration tls_handshake = 10s;
  std::chrono::steady_clock::duration proxy_answer = 30s;  // the proxy's answer to CONNECT
  std::chrono::seconds keepalive = 30s;                    // TCP keep-alive probe interval
};

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
bool IsIpLiteral(std::string_view host);

// The resolve-and-connect loop under every dial: each address of host in turn until one
// answers, within timeout (zero: the operating system's limits only). Failures come back as
// the stage and the code, so each caller words them its own way. Sets no socket options.
struct Connected {
  enum class Failure { kNone, kResolve, kConnect, kTimeout };
  boost::asio::ip::tcp::socket socket;
  Failure failure = Failure::kNone;
  boost::system::error_code ec;  // of the resolve, or of the last address tried
};
boost::asio::awaitable<Connected> ResolveAndConnect(std::string host, std::string port,
                                                    std::chrono::steady_clock::duration timeout);

// Resolves host and connects to the first address that answers, with TCP_NODELAY set. A
// timeout of zero leaves the limit to the operating system (the local service connections).
// keepalive of zero leaves keep-alive off.
boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, base::Error>> DialTcp(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration timeout = {},
    std::chrono::seconds keepalive = {});

struct Endpoint {
  bool secure = false;  // TLS on top of TCP
  std::string host;     // name or IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
};

// A connection to ep, through the proxy that proxy names for it (HTTP CONNECT), with TLS when
// ep.secure. Errors never carry proxy credentials.
boost::asio::awaitable<std::pair<std::shared_ptr<Transport>, base::Error>> DialEndpoint(
    Endpoint ep, const ProxyConfig& proxy, DialTimeouts timeouts = {});

// The User-Agent of every request of the program.
std::string UserAgent();

}  // namespace tunnel::net
