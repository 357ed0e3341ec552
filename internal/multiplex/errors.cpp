#include "internal/multiplex/errors.hpp"

namespace tunnel::multiplex {
namespace {
class MultiplexCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.multiplex"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kInvalidVersion: return "invalid protocol version";
      case Errc::kInvalidMsgType: return "invalid msg type";
      case Errc::kDuplicateStream: return "duplicate stream initiated";
      case Errc::kUnexpectedFlag: return "unexpected flag";
      case Errc::kRecvWindowExceeded: return "recv window exceeded";
      case Errc::kRemoteGoAway: return "corvel protocol error";
      case Errc::kRemoteInternalError: return "remote corvel internal error";
      case Errc::kUnexpectedGoAway: return "unexpected go away received";
      case Errc::kKeepaliveTimeout: return "keepalive timeout";
      case Errc::kDeadline: return "i/o deadline reached";
      case Errc::kWriteTimeout: return "connection write timeout";
      case Errc::kSessionShutdown: return "session shutdown";
      case Errc::kStreamClosed: return "stream closed";
      case Errc::kStreamReset: return "connection reset";
      case Errc::kInvalidOptions: return "invalid session options";
    }
    return "unknown multiplexer error";
  }
};
}  // namespace

const std::error_category& Category() {
  static const MultiplexCategory category;
  return category;
}

std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

base::Error MakeError(Errc e) {
  // The errors are immutable and shared, so each text is built once.
  static const base::Error* const table = [] {
    static base::Error t[static_cast<int>(Errc::kInvalidOptions) + 1];
    for (int i = 1; i <= static_cast<int>(Errc::kInvalidOptions); ++i) {
      auto code = make_error_code(static_cast<Errc>(i));
      t[i] = base::Error(code.message(), code);
    }
    return t;
  }();
  return table[static_cast<int>(e)];
}

}  // namespace tunnel::multiplex
