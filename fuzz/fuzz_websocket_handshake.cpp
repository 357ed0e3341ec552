// Arbitrary server answers to the upgrade request, and whatever follows them: the open must end
// with a connection or an error, never crash, hang or grow without bound. The text "{ACCEPT}"
// in the input is replaced by the right Sec-WebSocket-Accept for the request's key, so inputs
// can get past the answer checks and on into the frames behind the answer.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "internal/base/async/rethrow.hpp"
#include "internal/websocket/websocket.hpp"

namespace asio = boost::asio;
using namespace tunnel;

namespace {

// Serves the script once the request has been written, with {ACCEPT} filled in.
class AnsweringTransport final : public net::Transport {
 public:
  AnsweringTransport(std::string script, std::size_t chunk)
      : script_(std::move(script)), chunk_(chunk) {}

  asio::awaitable<std::pair<net::error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf) override {
    if (!open_)
      co_return std::pair{net::error_code(asio::error::operation_aborted), std::size_t{0}};
    if (pos_ == script_.size())
      co_return std::pair{net::error_code(asio::error::eof), std::size_t{0}};
    std::size_t n = std::min({buf.size(), chunk_, script_.size() - pos_});
    std::memcpy(buf.data(), script_.data() + pos_, n);
    pos_ += n;
    co_return std::pair{net::error_code(), n};
  }
  asio::awaitable<net::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
    if (!open_) co_return net::error_code(asio::error::broken_pipe);
    if (!answered_) {
      answered_ = true;
      std::string req;
      for (const auto& b : bufs) req.append(static_cast<const char*>(b.data()), b.size());
      const std::string name = "Sec-WebSocket-Key: ";
      auto at = req.find(name);
      if (at != std::string::npos) {
        std::string key = req.substr(at + name.size(), 24);
        std::string accept = websocket::AcceptKey(key);
        for (auto p = script_.find("{ACCEPT}"); p != std::string::npos;
             p = script_.find("{ACCEPT}", p)) {
          script_.replace(p, 8, accept);
          p += accept.size();
        }
      }
    }
    co_return net::error_code();
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }

 private:
  std::string script_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool answered_ = false;
  bool open_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t chunk = 1 + data[0] % 32;
  if (data[0] >= 128) chunk = 1 << 16;
  std::string script(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context ctx;
  websocket::DialOptions opts;
  opts.url = "ws://tunnel.test:8001/_control";
  opts.subdomain = "demo";
  opts.token = "token";
  opts.proxy = net::ProxyConfig::FromValues("", "", "", false);
  opts.response = std::chrono::milliseconds(50);
  opts.refused_body_wait = std::chrono::milliseconds(5);
  opts.conn.control_write = opts.conn.control_payload = opts.conn.close_wait =
      opts.conn.close_later = std::chrono::milliseconds(5);
  int hops = 0;
  opts.dialer = [&](net::Endpoint)
      -> asio::awaitable<std::pair<std::shared_ptr<net::Transport>, base::Error>> {
    if (++hops > 11) __builtin_trap();  // the redirect limit holds
    co_return std::pair{std::make_shared<AnsweringTransport>(script, chunk), base::Error()};
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [conn, err] = co_await websocket::Dial(ctx.get_executor(), opts);
        if (!conn) {
          if (!err) __builtin_trap();  // no connection means an error says why
          if (err.Message().rfind("failed to WebSocket dial: ", 0) != 0) __builtin_trap();
          co_return;
        }
        auto view = conn->ByteStreamView();
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
          base::IoResult r = co_await view->Read(buf);
          if (r.err) break;
        }
        co_await conn->Close(1011, "closing");
      },
      base::RethrowBug);
  ctx.run();
  return 0;
}
