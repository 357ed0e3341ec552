#include "tools/devserver/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace tunnel::devserver {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

base::Error FromWs(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof) return base::Eof();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::ErrClosed();
  }
  return base::Error::FromCode(ec);
}
}  // namespace

WsServerStream::WsServerStream(Ws ws) : ws_(std::move(ws)) {
  ws_.binary(true);
  ws_.read_message_max(0);  // payloads are streamed; a message may be any size
  ws_.auto_fragment(false);
}

asio::awaitable<base::IoResult> WsServerStream::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (ended_) co_return base::IoResult{0, base::Eof()};
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
    if (n > 0) co_return base::IoResult{n, {}};
    if (ec) {
      if (ec == websocket::error::closed) ended_ = true;
      co_return base::IoResult{0, FromWs(ec)};
    }
    // An empty message or the end of one: go on to the next.
  }
}

asio::awaitable<base::IoResult> WsServerStream::Write(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), kUse);
  if (ec) co_return base::IoResult{0, FromWs(ec)};
  co_return base::IoResult{buf.size(), {}};
}

asio::awaitable<void> WsServerStream::Close() {
  boost::system::error_code ignored;
  ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
  co_return;
}

asio::awaitable<void> WsServerStream::CloseGracefully() {
  // The close handshake needs a reader to see the agent's answer; the session's receiving task
  // is that reader, so only start the handshake here and bound the whole by a timer.
  asio::steady_timer guard(ws_.get_executor(), std::chrono::seconds(5));
  guard.async_wait([this](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
    }
  });
  co_await ws_.async_close(websocket::close_code::normal, kUse);
  guard.cancel();
}

}  // namespace tunnel::devserver
