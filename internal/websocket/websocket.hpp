// The agent's control connection to the tunnel server: the control URL, and Dial, which opens
// the WebSocket (TCP, TLS for wss, an HTTP CONNECT tunnel when the environment names a proxy,
// then the HTTP/1.1 upgrade with its checks and redirects) and hands back the open Conn.
//
// Why a WebSocket client of our own when Boost.Beast is at hand (the server uses it): the
// writer here takes a whole batch of multiplexer frames, masks them back to back into one send
// buffer and hands them to the kernel in one write, where Beast writes message by message. That
// was measured: bench/RESULTS.md names it among the reasons the server, whose Beast transport
// pays a system call per frame, spends more CPU per GiB than the agent (0.88 against 0.81 s
// downloading, 1.11 against 0.72 s uploading, run of 2026-12-16). And the connection runs over
// net::Transport as net::Dial opens it, TCP or TLS, through an HTTP CONNECT tunnel when the
// program's own proxy rules (net::ProxyConfig) name a proxy, so the control connection and
// pairing reach the server the same way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/net/dial.hpp"
#include "internal/net/proxy.hpp"
#include "internal/websocket/conn.hpp"
#include "internal/websocket/url.hpp"

namespace tunnel::websocket {

struct DialOptions {
  std::string url;        // the control URL, see ControlURL
  std::string subdomain;  // sent as X-Tunnel-Subdomain, also when empty
  std::string token;      // sent as X-Tunnel-Auth, also when empty; never logged or shown

  net::DialTimeouts net;                   // connect 30 s, TLS handshake 10 s, keep-alive 30 s
  Clock::duration response = 30s;          // waiting for the answer to the upgrade request
  Clock::duration refused_body_wait = 3s;  // reading the body of a refusal before closing
  std::size_t refused_body_limit = 1024;   // and at most this much of it
  int max_redirects = 10;
  // The proxy rules; empty means the process environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY).
  std::optional<net::ProxyConfig> proxy;
  ConnOptions conn;
  // Makes the connection for one hop instead of TCP/TLS/proxy; for fuzzing and tests only.
  std::function<boost::asio::awaitable<std::pair<std::shared_ptr<net::Transport>, base::Error>>(
      net::Endpoint)>
      dialer;
};

// Opens the control connection. Every error reads "failed to WebSocket dial: ...".
boost::asio::awaitable<std::pair<std::shared_ptr<Conn>, base::Error>> Dial(
    boost::asio::any_io_executor ex, DialOptions opts);

// The accept value a server must answer to key: Base64(SHA-1(key + the RFC 6455 GUID)).
std::string AcceptKey(std::string_view key);

}  // namespace tunnel::websocket
