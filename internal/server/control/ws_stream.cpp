#include "internal/server/control/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <array>
#include <span>

#include "internal/base/async/deadline.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kCloseLimit = std::chrono::seconds(5);

base::Error FromWs(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return base::Eof();
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::ErrClosed();
  }
  return base::Error::FromCode(ec);
}
}  // namespace

template <class Next>
WsServerStream<Next>::WsServerStream(Ws ws) : ws_(std::move(ws)) {
  ws_.binary(true);
  ws_.read_message_max(0);  // payloads are streamed; a message may be any size
  ws_.auto_fragment(false);
}

template <class Next>
template <class Buffers>
asio::awaitable<base::IoResult> WsServerStream<Next>::ReadSome(Buffers buffers) {
  for (;;) {
    if (ended_) co_return base::IoResult{0, base::Eof()};
    auto [ec, n] = co_await ws_.async_read_some(buffers, kUse);
    if (n > 0) co_return base::IoResult{n, {}};
    if (ec) {
      if (ec == websocket::error::closed) ended_ = true;
      co_return base::IoResult{0, FromWs(ec)};
    }
    // An empty message or the end of one: go on to the next.
  }
}

template <class Next>
asio::awaitable<base::IoResult> WsServerStream<Next>::Read(std::span<std::uint8_t> buf) {
  return ReadSome(asio::buffer(buf.data(), buf.size()));
}

template <class Next>
asio::awaitable<base::IoResult> WsServerStream<Next>::ReadScattered(
    std::span<const std::span<std::uint8_t>> bufs) {
  std::array<asio::mutable_buffer, 2> seq;
  const std::size_t count = std::min(bufs.size(), seq.size());
  for (std::size_t i = 0; i < count; ++i) seq[i] = asio::buffer(bufs[i].data(), bufs[i].size());
  co_return co_await ReadSome(std::span<const asio::mutable_buffer>(seq.data(), count));
}

template <class Next>
asio::awaitable<base::IoResult> WsServerStream<Next>::Write(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), kUse);
  if (ec) co_return base::IoResult{0, FromWs(ec)};
  co_return base::IoResult{buf.size(), {}};
}

template <class Next>
asio::awaitable<base::IoResult> WsServerStream<Next>::WriteBatch(
    std::span<const std::span<const std::uint8_t>> bufs) {
  // The agent reads the messages' payloads as one byte stream: where a message ends means
  // nothing to it.
  boost::container::small_vector<asio::const_buffer, 64> seq;
  std::size_t total = 0;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    seq.emplace_back(b.data(), b.size());
    total += b.size();
  }
  if (total == 0) co_return base::IoResult{0, {}};
  auto [ec, n] = co_await ws_.async_write(seq, kUse);
  if (ec) co_return base::IoResult{n, FromWs(ec)};
  co_return base::IoResult{total, {}};
}

template <class Next>
asio::awaitable<void> WsServerStream<Next>::Close() {
  boost::system::error_code ignored;
  auto& socket = Lowest(ws_.next_layer());
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return;
}

template <class Next>
asio::awaitable<void> WsServerStream<Next>::CloseGracefully() {
  // The close handshake needs a reader to see the agent's answer; the session's receiving task
  // is that reader, so only start the handshake here and bound the whole by a deadline.
  auto& socket = Lowest(ws_.next_layer());
  base::Deadline guard(ws_.get_executor(), kCloseLimit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  co_await ws_.async_close(websocket::close_code::normal, kUse);
}

template class WsServerStream<asio::ip::tcp::socket>;
template class WsServerStream<TlsSocket>;

}  // namespace tunnel::server
