// One tunnel attempt: the control connection to the server, the client multiplexer session over
// it, and the forwarding of every stream the server opens to a fresh local TCP connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/async/event.hpp"
#include "internal/base/async/task_group.hpp"
#include "internal/base/error.hpp"
#include "internal/multiplex/session.hpp"
#include "internal/net/proxy.hpp"

namespace tunnel::agent {

struct Config {
  std::string server_addr;  // after substitution of the default, with or without scheme
  std::string local_addr;   // host:port of the local service
  std::string subdomain;
  std::string auth_token;  // never logged
};

// Tuning for tests; the program runs with the defaults.
struct Options {
  multiplex::Options mux;
  std::optional<net::ProxyConfig> proxy;  // empty: the process environment
};

// A tunnel attempt that can be stopped from outside and owns its forwarding tasks. Everything
// runs on the executor it is made with.
class Tunnel {
 public:
  Tunnel(boost::asio::any_io_executor ex, Config cfg, Options opts = {});
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Runs the attempt, once. Returns only with an error: the attempt failed, the session ended
  // or Stop() was called. Forwarding tasks are not awaited: they may outlive Run (and the
  // Tunnel), but once the session has ended they are told to stop and end promptly.
  boost::asio::awaitable<base::Error> Run();

  // Ends the attempt (the session closes, so Run returns) and aborts every forwarding task. A
  // dial in progress is not cut short: the attempt ends as soon as it completes.
  void Stop();

  // Set once the session is up and streams are being accepted.
  base::Event& Established() { return established_; }
  // The forwarding tasks of this attempt, one per stream.
  base::TaskGroup& Forwarding() { return forwarding_; }

 private:
  boost::asio::any_io_executor ex_;
  Config cfg_;
  Options opts_;
  base::Event established_;
  base::TaskGroup forwarding_;
  std::shared_ptr<multiplex::Session> session_;
  bool stopped_ = false;
};

// Runs one tunnel attempt on the calling coroutine's executor. Returns only with an error: the
// attempt failed or the session ended. Forwarding tasks it started may outlive it briefly.
boost::asio::awaitable<base::Error> Start(Config cfg);

}  // namespace tunnel::agent
