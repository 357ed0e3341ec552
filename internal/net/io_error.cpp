#include "internal/net/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <string>

#include "internal/base/error_category.hpp"

namespace tunnel::net {
namespace {

struct Kinds {
  using Enum = Errc;
  static constexpr Errc kLast = Errc::kConnectionReset;
  static constexpr const char* kName = "tunnel.net";
  static constexpr const char* kUnknown = "unknown network error";

  static const char* Text(Errc e) {
    switch (e) {
      case Errc::kConnectionReset: return "connection reset";
    }
    return nullptr;
  }
};
using NetCategory = base::ErrorCategory<Kinds>;

}  // namespace

const std::error_category& Category() {
  return NetCategory::Get();
}
std::error_code make_error_code(Errc e) {
  return NetCategory::Code(e);
}

base::Error FromAsio(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // A TLS peer that drops the connection without close_notify has still ended its side; many
  // clients do, and the layers above judge whether the end came at a clean boundary.
  if (ec == error::eof || ec == boost::asio::ssl::error::stream_truncated) return base::Eof();
  if (ec == error::operation_aborted || ec == error::bad_descriptor) return base::ErrClosed();
  if (ec == error::connection_reset) return NetCategory::Make(Errc::kConnectionReset);
  // System messages start with a capital ("Broken pipe"); ours are lower case.
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return base::Error(std::move(text), ec);
}

}  // namespace tunnel::net
