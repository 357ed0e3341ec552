/*
 * Builds the TLS context for the listeners and turns OpenSSL's failures into messages that name
 * the file concerned. The certificate is loaded before the key, so the key can be compared with
 * it. OpenSSL keeps its errors in a queue per thread, which is why the queue is emptied before
 * loading and after each failure is read.
 */
#include "internal/server/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/quote.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {
// Gives the earliest error in the queue, usually the cause of those after it, and drops the rest.
std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}
}  // namespace

std::pair<std::shared_ptr<ssl::context>, base::Error> MakeServerTlsContext(
    const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Idle tunnels hold many connections; buffers are only needed while a record is in flight.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // An error left by earlier work on this thread would otherwise be reported as the reason for
  // this failure.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return {nullptr, base::Error("failed to load TLS certificate " + base::Quote(cert_file) + ": " +
                                 OpenSslReason())};
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL checks the key against the certificate while loading it; say so plainly.
    const unsigned long e = ERR_peek_error();
    // The error was only peeked at, so OpenSslReason can still fetch it when this is no mismatch.
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH ||
                                           ERR_GET_REASON(e) == X509_R_KEY_TYPE_MISMATCH)) {
      ERR_clear_error();
      return {nullptr, base::Error("TLS key " + base::Quote(key_file) +
                                   " does not match the certificate " + base::Quote(cert_file))};
    }
    return {nullptr, base::Error("failed to load TLS key " + base::Quote(key_file) + ": " +
                                 OpenSslReason())};
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return {nullptr, base::Error("TLS key " + base::Quote(key_file) +
                                 " does not match the certificate " + base::Quote(cert_file))};
  }
  return {ctx, {}};
}

}  // namespace tunnel::server
