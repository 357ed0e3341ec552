#include "internal/websocket/errors.hpp"

namespace tunnel::websocket {
namespace {
class WebSocketCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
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
    return "unknown WebSocket error";
  }
};
}  // namespace

const std::error_category& Category() {
  static const WebSocketCategory category;
  return category;
}

std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

base::Error MakeError(Errc e) {
  // The errors are immutable and shared, so each text is built once.
  static const base::Error* const table = [] {
    static base::Error t[static_cast<int>(Errc::kLast) + 1];
    for (int i = 1; i <= static_cast<int>(Errc::kLast); ++i) {
      auto code = make_error_code(static_cast<Errc>(i));
      t[i] = base::Error(code.message(), code);
    }
    return t;
  }();
  return table[static_cast<int>(e)];
}

base::Error Timeout() {
  static const base::Error timeout = base::Error::FromCode(base::Errc::kTimeout);
  return timeout;
}

}  // namespace tunnel::websocket
