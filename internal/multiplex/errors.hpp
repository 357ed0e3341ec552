// Every error text the multiplexer hands to its users, made in one place. Each carries a kind so
// callers can test for it with base::Is instead of comparing text.
#pragma once

#include <system_error>

#include "internal/base/error.hpp"

namespace tunnel::multiplex {

enum class Errc {
  kInvalidVersion = 1,   // "invalid protocol version"
  kInvalidMsgType,       // "invalid msg type"
  kDuplicateStream,      // "duplicate stream initiated"
  kUnexpectedFlag,       // "unexpected flag"
  kRecvWindowExceeded,   // "recv window exceeded"
  kRemoteGoAway,         // "corvel protocol error"
  kRemoteInternalError,  // "remote corvel internal error"
  kUnexpectedGoAway,     // "unexpected go away received"
  kKeepaliveTimeout,     // "keepalive timeout"
  kDeadline,             // "i/o deadline reached"
  kWriteTimeout,         // "connection write timeout"
  kSessionShutdown,      // "session shutdown"
  kStreamClosed,         // "stream closed"
  kStreamReset,          // "connection reset"
  kInvalidOptions,       // settings rejected at creation
  kStreamLimit,          // "streams at the peer's limit": Open refused, nothing was sent
};

const std::error_category& Category();
std::error_code make_error_code(Errc e);

// An error whose message is the kind's fixed text.
base::Error MakeError(Errc e);

}  // namespace tunnel::multiplex

template <>
struct std::is_error_code_enum<tunnel::multiplex::Errc> : std::true_type {};
