// TLS for the development server's two listeners: the server context made from PEM files, and
// the pieces the templated connection code needs to treat a plain socket and a TLS stream alike.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.hpp"

namespace tunnel::devserver {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A server context with the certificate chain and private key of the given PEM files, TLS 1.2
// or newer. Fails when a file cannot be read or the key does not belong to the certificate.
std::pair<std::shared_ptr<boost::asio::ssl::context>, base::Error> MakeServerTlsContext(
    const std::string& cert_file, const std::string& key_file);

inline boost::asio::ip::tcp::socket& Lowest(boost::asio::ip::tcp::socket& s) {
  return s;
}
inline boost::asio::ip::tcp::socket& Lowest(TlsSocket& s) {
  return s.next_layer();
}

// Ends our sending half: a TCP FIN, preceded on TLS by a close_notify alert. Unlike a full TLS
// shutdown it does not wait for the peer's close_notify, so reading goes on (a visitor may
// still be sending after the service has answered). Must not overlap a write on s.
boost::asio::awaitable<void> CloseWrite(boost::asio::ip::tcp::socket& s);
boost::asio::awaitable<void> CloseWrite(TlsSocket& s);

}  // namespace tunnel::devserver
