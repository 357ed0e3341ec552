// The answer of a connection admission turned away, once it can be answered (after its TLS
// handshake, where there is one).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/server/admission/admission.hpp"
#include "internal/server/http/reply.hpp"

namespace tunnel::server {

// True when the ticket was a refusal and its answer is written: the caller ends the connection.
template <class Stream>
boost::asio::awaitable<bool> RefuseIfNeeded(Stream& stream, Ticket& ticket) {
  if (!ticket.Refused()) co_return false;
  // When every visitor slot is taken the answer goes out at once; other refusals read what
  // the client already sent for a moment, so the answer is not lost to a reset.
  const Refusal& refused = ticket.refused;
  const bool linger = refused.status != 503;
  ticket.ReleaseHead();
  co_await Reply(stream, refused.status, refused.reason_phrase, refused.body, linger);
  co_return true;
}

}  // namespace tunnel::server
