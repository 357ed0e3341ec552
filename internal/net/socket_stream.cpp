#include "internal/net/socket_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <tuple>
#include <type_traits>

#include "internal/net/io_error.hpp"

namespace tunnel::net {

using asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}  // namespace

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
  if (!alert.empty()) co_await asio::async_write(s.next_layer(), asio::buffer(alert), kUse);
  boost::system::error_code ignored;
  s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

void AbortConnection(tcp::socket& s) {
  boost::system::error_code ignored;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

template <class Socket>
asio::awaitable<base::IoResult> SocketStream<Socket>::Read(std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  std::size_t n;
  if constexpr (std::is_same_v<Socket, tcp::socket>) {
    std::tie(ec, n) = co_await io_.ReadSome(s_, asio::buffer(buf.data(), buf.size()));
  } else {
    std::tie(ec, n) = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  }
  if (n > 0) co_return base::IoResult{n, {}};
  co_return base::IoResult{0, ec ? FromAsio(ec) : base::Eof()};
}

template <class Socket>
asio::awaitable<base::IoResult> SocketStream<Socket>::Write(std::span<const std::uint8_t> buf) {
  const asio::const_buffer one = asio::buffer(buf.data(), buf.size());
  co_return co_await WriteAll(std::span(&one, 1));
}

template <class Socket>
asio::awaitable<base::IoResult> SocketStream<Socket>::WriteAll(
    std::span<const asio::const_buffer> bufs) {
  boost::system::error_code ec;
  std::size_t n;
  if constexpr (std::is_same_v<Socket, tcp::socket>) {
    std::tie(ec, n) = co_await io_.WriteAll(s_, bufs);
  } else {
    std::tie(ec, n) = co_await asio::async_write(s_, bufs, kUse);
  }
  co_return base::IoResult{n, ec ? FromAsio(ec) : base::Error()};
}

template <class Socket>
asio::awaitable<base::IoResult> SocketStream<Socket>::WriteBatch(
    std::span<const std::span<const std::uint8_t>> bufs) {
  constexpr std::size_t kMaxGather = 16;
  if (bufs.size() > kMaxGather) co_return co_await base::ByteStream::WriteBatch(bufs);
  std::array<asio::const_buffer, kMaxGather> gather;
  for (std::size_t i = 0; i < bufs.size(); ++i)
    gather[i] = asio::buffer(bufs[i].data(), bufs[i].size());
  co_return co_await WriteAll(std::span<const asio::const_buffer>(gather.data(), bufs.size()));
}

template <class Socket>
asio::awaitable<void> SocketStream<Socket>::CloseWrite() {
  co_await net::CloseWrite(s_);
}

template <class Socket>
asio::awaitable<void> SocketStream<Socket>::Close() {
  boost::system::error_code ignored;
  Lowest(s_).close(ignored);
  co_return;
}

template <class Socket>
asio::awaitable<void> SocketStream<Socket>::Abort() {
  AbortConnection(Lowest(s_));
  co_return;
}

template class SocketStream<tcp::socket>;
template class SocketStream<TlsSocket>;

}  // namespace tunnel::net
