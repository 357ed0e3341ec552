// Every fixed error text of the WebSocket client, made in one place: the frame reader's protocol
// violations, the close handshake's refusals, the upgrade's fixed complaints and the URL
// parser's. Each carries a kind so callers test with base::Is instead of comparing text.
// Texts with values in them (a status code, a header) are built where the value is known.
#pragma once

#include <system_error>

#include "internal/base/error.hpp"

namespace tunnel::websocket {

enum class Errc {
  // Frames and the open connection.
  kConnectionEnded = 1,  // "EOF": the server ended TCP between frames (not end-of-stream)
  kFragmentedControl,    // "received fragmented control frame"
  kContinuationFirst,    // "received continuation frame without text or binary frame"
  kUnfinishedMessage,    // "received new data message without finishing the previous message"
  kTextMessage,          // "unexpected frame type read (expected MessageBinary): MessageText"
  kMaskingKey,           // "failed to generate masking key"
  kReasonTooLong,        // "reason too long"
  kAlreadyClosing,       // "already closing or closed"
  // The upgrade.
  kRandomSource,          // "random source failed"
  kTooManyInformational,  // "too many 1xx informational responses"
  kClosedBeforeAnswer,    // "server closed the connection before answering: EOF"
  kClosedInsideAnswer,    // "server closed the connection inside the answer: unexpected EOF"
  kBadSubdomainValue,     // "invalid header field value for \"X-Tunnel-Subdomain\""
  kBadAuthValue,          // "invalid header field value for \"X-Tunnel-Auth\""
  // The URL parser (behind "parse \"<url>\": ").
  kUrlControlCharacter,  // "invalid control character in URL"
  kUrlMissingScheme,     // "missing protocol scheme"
  kUrlMissingBracket,    // "missing ']' in host"
  kUrlPortAfterBracket,  // "invalid port after host"
  kUrlBadIPv6,           // "invalid IPv6 host"
  kUrlMissingHost,       // "missing host"
  kLast = kUrlMissingHost,
};

const std::error_category& Category();
std::error_code make_error_code(Errc e);

// An error whose message is the kind's fixed text.
base::Error MakeError(Errc e);

// "i/o timeout", of kind base::Errc::kTimeout: one of our own time limits ran out.
base::Error Timeout();

}  // namespace tunnel::websocket

template <>
struct std::is_error_code_enum<tunnel::websocket::Errc> : std::true_type {};
