/*
 * Implements the error value as a shared pointer to an immutable Impl, with a null pointer for
 * success. Wrap builds the whole text once and stores the cause as another Error, so a chain is a
 * linked list of shared nodes that Is walks from the outside in.
 */
#include "internal/base/error.hpp"

#include "internal/base/error_category.hpp"

namespace tunnel::base {

struct Error::Impl {
  std::string text;
  std::error_code kind;
  // An empty Error ends the chain; Cause() reports it as nullptr.
  Error cause;
};

namespace {

struct Kinds {
  using Enum = Errc;
  static constexpr Errc kLast = Errc::kTimeout;
  static constexpr const char* kName = "tunnel.base";
  static constexpr const char* kUnknown = "unknown error";

  static const char* Text(Errc e) {
    switch (e) {
      case Errc::kEof: return "EOF";
      case Errc::kUnexpectedEof: return "unexpected EOF";
      case Errc::kClosed: return "use of closed network connection";
      case Errc::kTimeout: return "i/o timeout";
    }
    // Reached for a number that is no enumerator, such as 0; ErrorCategory then answers with
    // kUnknown.
    return nullptr;
  }
};
using BaseCategory = ErrorCategory<Kinds>;

// Message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

const std::error_category& Category() { return BaseCategory::Get(); }

std::error_code make_error_code(Errc e) { return BaseCategory::Code(e); }

Error::Error(std::string message, std::error_code kind)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), kind, Error()})) {}

Error Error::Wrap(std::string_view context, const Error& cause, std::error_code kind) {
  Error e;
  std::string text(context);
  text += ": ";
  text += cause.Message();
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), kind, cause});
  return e;
}

Error Error::FromCode(std::error_code ec) { return Error(ec.message(), ec); }

const std::string& Error::Message() const { return impl_ ? impl_->text : kEmpty; }

const Error* Error::Cause() const {
  return impl_ && impl_->cause ? &impl_->cause : nullptr;
}

std::error_code Error::Kind() const { return impl_ ? impl_->kind : std::error_code(); }

bool Is(const Error& err, std::error_code kind) {
  // Testing *e ends the walk at success: an empty error matches no kind, not even an empty code,
  // which its own Kind() would equal.
  for (const Error* e = &err; e != nullptr && *e; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

Error Eof() { return Error("EOF", Errc::kEof); }
Error UnexpectedEof() { return Error("unexpected EOF", Errc::kUnexpectedEof); }
Error ErrClosed() { return Error("use of closed network connection", Errc::kClosed); }

}  // namespace tunnel::base
