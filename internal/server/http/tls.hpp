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
#include "internal/net/socket_stream.hpp"

namespace tunnel::server {

using net::TlsSocket;

// A server context with the certificate chain and private key of the given PEM files, TLS 1.2
// or newer. Fails when a file cannot be read or the key does not belong to the certificate.
std::pair<std::shared_ptr<boost::asio::ssl::context>, base::Error> MakeServerTlsContext(
    const std::string& cert_file, const std::string& key_file);

// The plain and TLS connection pieces the templated code uses (the lowest layer, the half-close)
// are the network layer's.
using net::CloseWrite;
using net::Lowest;

}  // namespace tunnel::server
