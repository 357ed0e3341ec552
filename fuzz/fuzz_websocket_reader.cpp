// Arbitrary server bytes after the upgrade, read through the byte-stream view: whatever they
// are, the reader must end with data, end-of-stream or an error, never crash, hang or grow
// without bound. The first two input bytes choose the transport's chunk size and the read
// buffer size, so frame boundaries fall everywhere.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "internal/base/async/rethrow.hpp"
#include "internal/websocket/conn.hpp"
#include "tests/support/mem_transport.hpp"

namespace asio = boost::asio;
using namespace tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  if (data[0] >= 192) chunk = 1 << 16;
  std::size_t read_size = 1 + (static_cast<std::size_t>(data[1]) * 37) % 70000;
  std::vector<std::uint8_t> bytes(data + 2, data + size);
  // Some of it arrives together with the upgrade answer.
  std::size_t early = data[1] % 3 == 0 ? std::min<std::size_t>(bytes.size(), data[1]) : 0;
  std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + static_cast<long>(early));
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(early));

  asio::io_context ctx;
  auto transport = std::make_shared<testsupport::ScriptedTransport>(std::move(bytes), chunk);
  websocket::ConnOptions opts;
  opts.control_write = std::chrono::milliseconds(5);
  opts.control_payload = std::chrono::milliseconds(5);
  opts.close_wait = std::chrono::milliseconds(5);
  opts.close_later = std::chrono::milliseconds(5);
  auto conn = websocket::Conn::Make(ctx.get_executor(), transport, std::move(first), opts);
  auto view = conn->ByteStreamView();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(read_size);
        std::size_t total = 0;
        for (;;) {
          base::IoResult r = co_await view->Read(buf);
          if (r.err) break;
          if (r.n == 0 || r.n > buf.size()) __builtin_trap();  // a read returns data or fails
          total += r.n;
          if (total > size) __builtin_trap();  // never more payload than input
        }
        // Writes after the end fail cleanly; both closes finish.
        std::vector<std::uint8_t> msg(10, 0x42);
        co_await view->Write(msg);
        co_await view->Close();
        co_await conn->Close(1011, "closing");
      },
      base::RethrowBug);
  ctx.run();
  if (!conn->IsClosed()) __builtin_trap();
  return 0;
}
