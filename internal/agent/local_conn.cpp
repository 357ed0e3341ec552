#include "internal/agent/local_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tunnel::agent {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// System messages start with a capital ("Connection refused"); log lines read better in the
// lower-case style of the rest of the program's errors.
std::string Lower(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error FromIo(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Eof();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::ErrClosed();
  }
  return base::Error(Lower(ec.message()), ec);
}
}  // namespace

asio::awaitable<base::IoResult> LocalConn::Read(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  if (n > 0) co_return base::IoResult{n, {}};
  co_return base::IoResult{0, ec ? FromIo(ec) : base::Eof()};
}

asio::awaitable<base::IoResult> LocalConn::Write(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), kUse);
  co_return base::IoResult{n, ec ? FromIo(ec) : base::Error()};
}

asio::awaitable<void> LocalConn::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  co_return;
}

void LocalConn::CloseWrite() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::pair<std::shared_ptr<LocalConn>, base::Error>> DialLocal(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = addr, port;
  if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || addr.rfind(':') == std::string::npos) {
    co_return std::pair{nullptr, base::Error("dial tcp " + addr + ": missing port in address")};
  }
  tcp::resolver resolver(ex);
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  const std::string lookup = host.empty() ? std::string("localhost") : host;
  auto [rec, endpoints] = co_await resolver.async_resolve(lookup, port, kUse);
  if (rec) {
    co_return std::pair{nullptr, base::Error("dial tcp: lookup " + host + ": " + Lower(rec.message()), rec)};
  }
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kUse);
  if (cec) {
    co_return std::pair{nullptr, base::Error("dial tcp " + addr + ": connect: " + Lower(cec.message()), cec)};
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::pair{std::make_shared<LocalConn>(std::move(socket)), base::Error()};
}

}  // namespace tunnel::agent
