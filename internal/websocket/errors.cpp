/*
 * Gives each WebSocket error kind its fixed text and hands the kinds out as an error category, a
 * std::error_code or a base::Error. These three forms share one instantiation of
 * base::ErrorCategory, which is parameterised by a struct holding the category's name, fallback
 * text and lookup. Timeout stands apart: its kind belongs to base, not to this enum.
 */
#include "internal/websocket/errors.hpp"

#include "internal/base/error_category.hpp"

namespace tunnel::websocket {
namespace {

struct Kinds {
  using Enum = Errc;
  // Follows the enum's end, now kUrlMissingHost with value 20; a kind appended there must move
  // Errc::kLast as well.
  static constexpr Errc kLast = Errc::kLast;
  static constexpr const char* kName = "tunnel.websocket";
  static constexpr const char* kUnknown = "unknown WebSocket error";

  static const char* Text(Errc e) {
    // Without a default label, a compiler can warn about a kind that has no text. kLast shares its
    // value with kUrlMissingHost, so a case of its own would not compile.
    switch (e) {
      case Errc::kConnectionEnded: return "EOF";
      case Errc::kFragmentedControl: return "received fragmented control frame";
      case Errc::kContinuationFirst:
        return "received continuation frame without text or binary frame";
      case Errc::kUnfinishedMessage:
        return "received new data message without finishing the previous message";
      case Errc::kTextMessage:
        return "unexpected frame type read (expected MessageBinary): MessageText";
      case Errc::kMaskingKey: return "failed to generate masking key";
      case Errc::kReasonTooLong: return "reason too long";
      case Errc::kAlreadyClosing: return "already closing or closed";
      case Errc::kRandomSource: return "random source failed";
      case Errc::kTooManyInformational: return "too many 1xx informational responses";
      case Errc::kClosedBeforeAnswer: return "server closed the connection before answering: EOF";
      case Errc::kClosedInsideAnswer:
        return "server closed the connection inside the answer: unexpected EOF";
      case Errc::kBadSubdomainValue: return "invalid header field value for \"X-Tunnel-Subdomain\"";
      case Errc::kBadAuthValue: return "invalid header field value for \"X-Tunnel-Auth\"";
      case Errc::kUrlControlCharacter: return "invalid control character in URL";
      case Errc::kUrlMissingScheme: return "missing protocol scheme";
      case Errc::kUrlMissingBracket: return "missing ']' in host";
      case Errc::kUrlPortAfterBracket: return "invalid port after host";
      case Errc::kUrlBadIPv6: return "invalid IPv6 host";
      case Errc::kUrlMissingHost: return "missing host";
    }
    // Reached only by a value outside the enum, such as a cast 0 or 21.
    return nullptr;
  }
};
using WebSocketCategory = base::ErrorCategory<Kinds>;

}  // namespace

const std::error_category& Category() {
  return WebSocketCategory::Get();
}
// The is_error_code_enum specialisation in the header lets an Errc convert to std::error_code
// through this function, found by its exact name.
std::error_code make_error_code(Errc e) {
  return WebSocketCategory::Code(e);
}
base::Error MakeError(Errc e) {
  return WebSocketCategory::Make(e);
}

base::Error Timeout() {
  // Built once, on the first call; callers receive copies.
  static const base::Error timeout = base::Error::FromCode(base::Errc::kTimeout);
  return timeout;
}

}  // namespace tunnel::websocket
