// What a socket's Asio error means to the rest of the program, decided in one place: the end of
// the stream, our own close, a reset by the peer, or anything else worded as the system words it.
#pragma once

#include <boost/system/error_code.hpp>
#include <system_error>

#include "internal/base/error.hpp"

namespace tunnel::net {

enum class Errc {
  kConnectionReset = 1,  // "connection reset": the peer aborted the connection (TCP RST)
};

const std::error_category& Category();
std::error_code make_error_code(Errc e);

// eof (and a TLS peer that leaves without close_notify) → base::Eof(); operation_aborted or a
// bad descriptor (the connection was closed under the operation) → base::ErrClosed();
// connection_reset → "connection reset" of kind Errc::kConnectionReset; anything else → the
// system's message starting in lower case, with the code as its kind.
base::Error FromAsio(const boost::system::error_code& ec);

}  // namespace tunnel::net

template <>
struct std::is_error_code_enum<tunnel::net::Errc> : std::true_type {};
