// An agent as the rest of the server sees it: the subdomain it serves, the loop its connection
// lives on, and its session, through which visitors' streams are opened.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/base/byte_stream.hpp"
#include "internal/multiplex/session.hpp"

namespace tunnel::server {

// The agent's control connection under its session.
class ControlTransport : public base::ByteStream {
 public:
  // Drops the TCP connection at once (what a crashed or unplugged server looks like).
  boost::asio::awaitable<void> Close() override = 0;
  // Sends a close frame with normal closure and waits (bounded) for the agent's answer.
  virtual boost::asio::awaitable<void> CloseGracefully() = 0;
};

struct Agent {
  std::string subdomain;
  // The digest of the token it claimed with: its subdomain is kept for that token a while after
  // it leaves.
  std::string token_digest;
  // The loop of the agent's connection: its session and streams are used only there, and its
  // last hold must go there too.
  boost::asio::any_io_executor ex;
  // Set once, before the agent can be found, and never changed afterwards: read without a lock.
  std::shared_ptr<ControlTransport> transport;
  std::shared_ptr<multiplex::Session> session;
};

}  // namespace tunnel::server
