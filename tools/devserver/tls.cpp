#include "tools/devserver/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/quote.hpp"

namespace tunnel::devserver {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {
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
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return {nullptr, base::Error("failed to load TLS certificate " + base::Quote(cert_file) + ": " +
                                 OpenSslReason())};
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL checks the key against the certificate while loading it; say so plainly.
    const unsigned long e = ERR_peek_error();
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

asio::awaitable<void> CloseWrite(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> CloseWrite(TlsSocket& s) {
  // asio's own shutdown waits for the peer's close_notify and reads (and refuses) any data that
  // comes before it, which would break a half-closed exchange. So the alert is made here, by
  // pointing the session's output at a memory buffer for the one SSL_shutdown call, and written
  // to the socket directly. Only when nothing else is waiting to go out, so that nothing is
  // overtaken; otherwise the TCP FIN alone has to do.
  SSL* native = s.native_handle();
  std::string alert;
  BIO* wire = SSL_get_wbio(native);
  if (wire != nullptr && BIO_wpending(wire) == 0 &&
      (SSL_get_shutdown(native) & SSL_SENT_SHUTDOWN) == 0 && SSL_is_init_finished(native)) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr && BIO_up_ref(wire) == 1) {
      SSL_set0_wbio(native, mem);  // drops one reference to wire; ours keeps it alive
      ERR_clear_error();
      SSL_shutdown(native);
      ERR_clear_error();
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      if (n > 0 && data != nullptr) alert.assign(data, static_cast<std::size_t>(n));
      SSL_set0_wbio(native, wire);  // takes our reference back and frees mem
    } else if (mem != nullptr) {
      BIO_free(mem);
    }
  }
  if (!alert.empty()) {
    co_await asio::async_write(s.next_layer(), asio::buffer(alert),
                               asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tunnel::devserver
