// Error values shared by every layer: a message, an optional cause that stays attached, and an
// optional kind so callers can ask what lies beneath a wrapped error without parsing text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tunnel::base {

// Kinds that more than one layer produces or tests for.
enum class Errc {
  kEof = 1,         // "EOF": the peer ended the stream at a clean boundary
  kUnexpectedEof,   // "unexpected EOF": the stream ended inside a unit that had begun
  kClosed,          // "use of closed network connection"
  kTimeout,         // a time limit of ours ran out
};

const std::error_category& Category();
std::error_code make_error_code(Errc e);

// Empty means success. Copying is cheap: the payload is shared and immutable.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code kind = {});

  // "context: cause", keeping cause reachable through Cause() and Is().
  static Error Wrap(std::string_view context, const Error& cause, std::error_code kind = {});
  // An error carrying a system or library code; the message is the code's own text.
  static Error FromCode(std::error_code ec);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole chain as one line, "" for success.
  const std::string& Message() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;
  // The kind given at construction (not the cause's), empty when none.
  std::error_code Kind() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// True when err or any error beneath it has the given kind.
bool Is(const Error& err, std::error_code kind);
inline bool Is(const Error& err, Errc kind) { return Is(err, make_error_code(kind)); }

Error Eof();            // "EOF"
Error UnexpectedEof();  // "unexpected EOF"
Error ErrClosed();      // "use of closed network connection"

struct IoResult {
  std::size_t n = 0;
  Error err;
};

}  // namespace tunnel::base

template <>
struct std::is_error_code_enum<tunnel::base::Errc> : std::true_type {};
