// One open WebSocket connection in the client role, after the upgrade: binary messages out (one
// masked frame per write), binary message payloads in as one run of bytes, the server's control
// frames answered while a read is in progress, and the close handshake that runs at most once.
//
// Everything runs on one io_context thread: state is touched only between two co_awaits, so it
// needs no locks beyond the coroutine locks that order whole operations (one read, one write,
// one frame at a time).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/async/event.hpp"
#include "internal/base/async/mutex.hpp"
#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/net/transport.hpp"
#include "internal/websocket/frame.hpp"

namespace tunnel::websocket {

using namespace std::chrono_literals;
using base::Clock;

struct ConnOptions {
  Clock::duration control_write = 5s;  // a pong or close frame, waiting for the frame lock included
  Clock::duration control_payload = 5s;  // the payload of a control frame after its header
  Clock::duration close_wait = 5s;       // the server's close frame after ours
  Clock::duration close_later = 15s;     // a later close request waiting for the first
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // first_bytes arrived behind the upgrade answer and are read before anything newer.
  static std::shared_ptr<Conn> Make(boost::asio::any_io_executor ex,
                                    std::shared_ptr<net::Transport> transport,
                                    std::vector<std::uint8_t> first_bytes, ConnOptions opts = {});
  ~Conn();

  // The byte-stream view: every Write is one binary message; Read streams message payloads.
  // Its Close aborts reads and writes in progress, then closes with 1000.
  std::shared_ptr<base::ByteStream> ByteStreamView();

  // The close handshake with a status. Only the first close request (or the server's close
  // frame) acts; later requests wait for the connection to be closed and report that.
  boost::asio::awaitable<base::Error> Close(std::uint16_t status, std::string reason);

  bool IsClosed() const { return closed_; }

 private:
  friend class ConnView;
  struct Next;

  Conn(boost::asio::any_io_executor ex, std::shared_ptr<net::Transport> transport,
       std::vector<std::uint8_t> first_bytes, ConnOptions opts);

  boost::asio::awaitable<base::IoResult> ViewRead(std::span<std::uint8_t> buf);
  boost::asio::awaitable<base::IoResult> ViewWrite(
      std::span<const std::span<const std::uint8_t>> msgs);
  boost::asio::awaitable<void> ViewClose();
  // Whether ViewWrite(msgs) would mask all of msgs into the send buffer before it first waits.
  bool MasksAtOnce(std::span<const std::span<const std::uint8_t>> msgs) const;

  boost::asio::awaitable<base::Error> CloseImpl(std::uint16_t status, std::string reason,
                                                bool holding_read);
  boost::asio::awaitable<base::Error> DiscardUntilClose();
  boost::asio::awaitable<Next> NextDataFrame();
  boost::asio::awaitable<Next> HandleControl(const FrameHeader& h);
  boost::asio::awaitable<base::Error> ReadFrameHeader(FrameHeader* h);
  boost::asio::awaitable<net::error_code> Fill(std::size_t need);
  boost::asio::awaitable<base::Error> Violation(std::string text);
  boost::asio::awaitable<base::Error> WriteControl(std::uint8_t opcode,
                                                   std::span<const std::uint8_t> payload);
  boost::asio::awaitable<net::error_code> Flush();

  void CloseTransport();
  bool NextMaskKey(std::uint8_t key[4]);
  boost::asio::awaitable<void> EndTransport();
  base::Error IoError(net::error_code ec, bool clean_boundary) const;
  base::Error CloseError() const;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<net::Transport> t_;
  ConnOptions opts_;

  // Receive buffer: frames are parsed in place between rpos_ and rend_.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  // The data frame being delivered.
  bool in_message_ = false;
  std::uint64_t frame_left_ = 0;
  bool frame_fin_ = false;
  bool frame_masked_ = false;
  std::uint8_t frame_key_[4] = {};
  std::size_t mask_offset_ = 0;

  // Masking keys from the secure random source, fetched in bulk; each is used once.
  std::array<std::uint8_t, 1024> key_pool_{};
  std::size_t key_pos_ = 1024;

  // Send buffer, used under frame_mu_ only.
  std::vector<std::uint8_t> sbuf_;
  std::size_t sfill_ = 0;

  bool eof_ = false;      // the server closed normally; reads return end-of-stream
  bool closing_ = false;  // the one close handshake has begun
  bool close_sent_ = false;
  bool close_received_ = false;
  bool closed_ = false;   // the transport is closed
  bool aborted_ = false;  // the view has been closed
  bool view_reading_ = false, view_writing_ = false;
  std::uint16_t recv_status_ = 0;
  std::string recv_reason_;

  base::Event closed_event_;
  base::AsyncMutex read_mu_, write_mu_, frame_mu_;
};

}  // namespace tunnel::websocket
