// The std::error_category behind a layer's Errc, written once. A layer describes its kinds in a
// small traits struct, kept in its own .cpp so the category has one home:
//
//   struct Kinds {
//     using Enum = Errc;                                  // values from 1 to kLast
//     static constexpr Errc kLast = Errc::kStreamReset;
//     static constexpr const char* kName = "tunnel.multiplex";
//     static constexpr const char* kUnknown = "unknown multiplexer error";
//     static const char* Text(Errc e);                    // nullptr: no such kind
//   };
//
// and defines its Category(), make_error_code() and MakeError() with ErrorCategory<Kinds>. Text
// is best a switch over every enumerator without a default, so a kind left without its text is
// a compiler warning.
#pragma once

#include <string>
#include <system_error>

#include "internal/base/error.hpp"

namespace tunnel::base {

template <typename Kinds>
class ErrorCategory final : public std::error_category {
 public:
  using Enum = typename Kinds::Enum;

  static const ErrorCategory& Get() {
    static const ErrorCategory category;
    return category;
  }

  static std::error_code Code(Enum e) { return {static_cast<int>(e), Get()}; }

  // An error whose message is the kind's text and whose kind is e. The errors are immutable and
  // shared, so each is built once.
  static Error Make(Enum e) {
    static const Error* const table = [] {
      static Error t[kCount];
      for (int i = 1; i < kCount; ++i) {
        std::error_code code = Code(static_cast<Enum>(i));
        t[i] = Error(code.message(), code);
      }
      return t;
    }();
    const int i = static_cast<int>(e);
    if (i < 1 || i >= kCount) return Error(Get().message(i), Code(e));
    return table[i];
  }

  const char* name() const noexcept override { return Kinds::kName; }
  std::string message(int ev) const override {
    const char* text = Kinds::Text(static_cast<Enum>(ev));
    return text != nullptr ? text : Kinds::kUnknown;
  }

 private:
  static constexpr int kCount = static_cast<int>(Kinds::kLast) + 1;  // 0 is success

  ErrorCategory() = default;
};

}  // namespace tunnel::base
