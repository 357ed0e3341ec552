#include "internal/net/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <string>

namespace tunnel::net {
namespace {
class NetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.net"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kConnectionReset: return "connection reset";
    }
    return "unknown network error";
  }
};
}  // namespace

const std::error_category& Category() {
  static const NetCategory category;
  return category;
}

std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

base::Error FromAsio(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // A TLS peer that drops the connection without close_notify has still ended its side; many
  // clients do, and the layers above judge whether the end came at a clean boundary.
  if (ec == error::eof || ec == boost::asio::ssl::error::stream_truncated) return base::Eof();
  if (ec == error::operation_aborted || ec == error::bad_descriptor) return base::ErrClosed();
  if (ec == error::connection_reset) {
    static const base::Error reset("connection reset", make_error_code(Errc::kConnectionReset));
    return reset;
  }
  // System messages start with a capital ("Broken pipe"); ours are lower case.
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return base::Error(std::move(text), ec);
}

}  // namespace tunnel::net
