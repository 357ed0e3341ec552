/*
 * Binds the multiplexer's error kinds to their fixed texts through one shared category. Kinds
 * supplies the enum, names and text lookup as a compile-time policy for base::ErrorCategory, and
 * the three free functions forward to the resulting class.
 */
#include "internal/multiplex/errors.hpp"

#include "internal/base/error_category.hpp"

namespace tunnel::multiplex {
namespace {

struct Kinds {
  using Enum = Errc;
  // The highest enumerator, 16 when counting from kInvalidVersion = 1, so appending a kind to Errc
  // means moving this too.
  static constexpr Errc kLast = Errc::kStreamLimit;
  static constexpr const char* kName = "tunnel.multiplex";
  static constexpr const char* kUnknown = "unknown multiplexer error";

  static const char* Text(Errc e) {
    // With no default case, compilers can warn when an enumerator lacks a text.
    switch (e) {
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
      case Errc::kStreamLimit: return "streams at the peer's limit";
    }
    // Reached for a number that names no kind, such as 0 or 17.
    return nullptr;
  }
};
using MultiplexCategory = base::ErrorCategory<Kinds>;

}  // namespace

const std::error_category& Category() {
  return MultiplexCategory::Get();
}
// Found by argument-dependent lookup: with the is_error_code_enum specialization in the header, an
// Errc converts implicitly to std::error_code.
std::error_code make_error_code(Errc e) {
  return MultiplexCategory::Code(e);
}
base::Error MakeError(Errc e) {
  return MultiplexCategory::Make(e);
}

}  // namespace tunnel::multiplex
