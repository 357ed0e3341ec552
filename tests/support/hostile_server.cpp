/*
 * Plays the server end of a multiplexed WebSocket connection and keeps books on what the peer
 * sends. One thread runs the io_context: Serve upgrades each accepted socket, then Writer drains
 * that connection's queue while Reader passes bytes to Parse, which counts frames and tracks
 * streams. Test threads use the public methods, which mostly act on the newest connection and
 * share its books with the coroutines under one mutex. Sockets and timers must not be used from
 * two threads at once, so Enqueue, Drop and the destructor post that part of their work to the
 * io_context.
 */
#include "tests/support/hostile_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tunnel::testsupport {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace mux {

// Layout: a zero byte, the type, two bytes of flags, four of id, four of length. A ping answer
// (kPing, kAck, id 0) with value 258 becomes 0 2 0 2 0 0 0 0 0 0 1 2.
void AppendHeader(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint16_t flags,
                  std::uint32_t id, std::uint32_t length) {
  const std::uint8_t h[12] = {0,
                              type,
                              static_cast<std::uint8_t>(flags >> 8),
                              static_cast<std::uint8_t>(flags),
                              static_cast<std::uint8_t>(id >> 24),
                              static_cast<std::uint8_t>(id >> 16),
                              static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id),
                              static_cast<std::uint8_t>(length >> 24),
                              static_cast<std::uint8_t>(length >> 16),
                              static_cast<std::uint8_t>(length >> 8),
                              static_cast<std::uint8_t>(length)};
  out.insert(out.end(), h, h + 12);
}

void AppendData(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint16_t flags,
                std::span<const std::uint8_t> payload) {
  // The length field has 32 bits, so the payload must be shorter than 4 GiB for the header to
  // match it.
  AppendHeader(out, kData, flags, id, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> WsBinaryHeader(std::uint64_t length) {
  // 0x82 is FIN plus the binary opcode; 127 announces an eight-byte length and leaves the mask bit
  // clear. A length of 300 gives 0x82 0x7f, six zero bytes, 0x01 0x2c.
  std::vector<std::uint8_t> h = {0x82, 127};
  for (int shift = 56; shift >= 0; shift -= 8)
    h.push_back(static_cast<std::uint8_t>(length >> shift));
  return h;
}

}  // namespace mux

namespace {

// Errors come back as the first tuple element instead of being thrown, so each coroutine can test
// them and end itself.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kPoll = std::chrono::milliseconds(5);

struct StreamSeen {
  std::string data;
  bool ack = false;
  bool fin = false;
  bool rst = false;
  // The total the peer has allowed on this stream since it opened, not what is left: updates add
  // to it and sending takes nothing away.
  std::uint64_t credit = mux::kInitialWindow;
};

// A default Item (not raw, no bytes) doubles as Writer's sign that the queue was empty, so such an
// item must not be queued.
struct Item {
  bool raw = false;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

struct HostileServer::Impl {
  // One control connection. Everything but the socket and the timer is guarded by Impl::mu.
  struct Conn {
    // ws is declared before wake and so already built when the timer asks it for its executor.
    explicit Conn(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer wake;  // set to never expire; cancelled when the queue gains an item

    std::deque<Item> queue;
    // Counts the queued bytes plus the item Writer is sending right now, which has already left
    // the queue.
    std::uint64_t unsent = 0;
    std::uint64_t written = 0;
    bool ended = false;
    Clock::time_point opened;
    std::optional<Clock::time_point> ended_at;

    std::array<std::uint64_t, 4> frames{};
    // kFin is 4, which is bit 2, so Data frames with FIN are counted in flagged[0][2].
    std::array<std::array<std::uint64_t, 4>, 4> flagged{};  // [type][flag bit]
    std::uint64_t bytes_received = 0;
    std::unordered_map<std::uint32_t, StreamSeen> streams;
    // A stream acknowledged first and reset later adds one to acked and one to reset, but only one
    // to answered.
    std::size_t acked = 0, reset = 0, answered = 0;
    std::vector<std::uint8_t> pending;  // received bytes not yet parsed into whole frames
  };

  // Declared before the acceptor and the connections, so it is destroyed after them: their sockets
  // and timers depend on it.
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  mutable std::mutex mu;
  // Ended connections stay in the list, which keeps the n-th one findable and the count of
  // upgrades growing.
  std::vector<std::shared_ptr<Conn>> conns;
  bool reading = true;
  bool answer_pings = true;

  // Takes and releases mu itself, so it must not be called with mu held. The returned pointer
  // keeps the connection alive, but its fields need a new lock.
  std::shared_ptr<Conn> Current() const {
    std::lock_guard lock(mu);
    return conns.empty() ? nullptr : conns.back();
  }

  void Enqueue(const std::shared_ptr<Conn>& c, Item item) {
    {
      std::lock_guard lock(mu);
      if (c->ended) return;
      c->unsent += item.bytes.size();
      c->queue.push_back(std::move(item));
    }
    // No wake-up gets lost: the item is in the queue before this is posted, and Writer goes from
    // finding the queue empty to waiting without giving up the thread. The cancel therefore runs
    // before that check, which then sees the item, or once the wait has begun.
    asio::post(ctx, [c] { c->wake.cancel(); });
  }

  // Must run on the io_context's thread. Reader, Writer, Drop and the destructor may each call it
  // for the same connection; the first call fixes ended_at and the later ones change nothing in
  // the books.
  void End(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu);
      if (!c->ended) {
        c->ended = true;
        c->ended_at = Clock::now();
      }
      c->queue.clear();
      // With nothing left to send, a WaitSent in progress returns true at once rather than running
      // to its timeout; CurrentEnded tells this from real delivery.
      c->unsent = 0;
    }
    boost::system::error_code ignored;
    // Closing the socket makes a pending read or write fail, and the cancel below wakes an idle
    // Writer, so both coroutines come to their end.
    boost::beast::get_lowest_layer(c->ws).close(ignored);
    c->wake.cancel();
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      // Small frames leave at once instead of being held back to be joined with later ones.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ctx, Serve(std::make_shared<Conn>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<Conn> c) {
    // Zero lifts Beast's limit on message size, so a long message from the peer does not end the
    // connection.
    c->ws.read_message_max(0);
    c->ws.binary(true);
    // Each queued message goes out as one WebSocket frame, not split at the size of the write
    // buffer.
    c->ws.auto_fragment(false);
    auto [ec] = co_await c->ws.async_accept(kUse);
    // A failed upgrade never enters conns and is not counted as a connection.
    if (ec) co_return;
    // Must come before Writer starts: with an expiry in the past its wait would return at once and
    // the loop would spin.
    c->wake.expires_at(Clock::time_point::max());
    {
      std::lock_guard lock(mu);
      c->opened = Clock::now();
      // From here on this is the connection that the public methods act on, with all its counters
      // at zero.
      conns.push_back(c);
    }
    asio::co_spawn(ctx, Writer(c), asio::detached);
    co_await Reader(c);
  }

  asio::awaitable<void> Writer(std::shared_ptr<Conn> c) {
    for (;;) {
      Item item;
      {
        std::lock_guard lock(mu);
        if (c->ended) co_return;
        if (!c->queue.empty()) {
          item = std::move(c->queue.front());
          c->queue.pop_front();
        }
      }
      if (item.bytes.empty() && !item.raw) {
        // Nothing queued (an empty message is never queued by the helpers).
        co_await c->wake.async_wait(kUse);  // cancelled to wake up: the error is the point
        continue;
      }
      boost::system::error_code ec;
      if (item.raw) {
        // Goes past the WebSocket layer straight to TCP, so the bytes get no frame header. Both
        // kinds of item are written by this loop alone, one finished before the next starts, which
        // keeps the order of the queue.
        auto [wec, n] = co_await asio::async_write(boost::beast::get_lowest_layer(c->ws),
                                                   asio::buffer(item.bytes), kUse);
        ec = wec;
      } else {
        auto [wec, n] = co_await c->ws.async_write(asio::buffer(item.bytes), kUse);
        ec = wec;
      }
      if (ec) {
        End(c);
        co_return;
      }
      std::lock_guard lock(mu);
      c->written += item.bytes.size();
      // End may have set unsent to 0 while this write was under way; the min keeps the subtraction
      // from wrapping around.
      c->unsent -= std::min<std::uint64_t>(c->unsent, item.bytes.size());
    }
  }

  asio::awaitable<void> Reader(std::shared_ptr<Conn> c) {
    asio::steady_timer pause(ctx);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      bool on;
      {
        std::lock_guard lock(mu);
        if (c->ended) co_return;
        on = reading;
      }
      // While reading is off, the flag is looked at again every kPoll and the received bytes stay
      // in the kernel, which in time fills the TCP window.
      if (!on) {
        pause.expires_after(kPoll);
        co_await pause.async_wait(kUse);
        continue;
      }
      // A read that was already waiting when reading is switched off still completes, so up to 64
      // KiB more may be booked afterwards.
      auto [ec, n] = co_await c->ws.async_read_some(asio::buffer(buf), kUse);
      if (ec) {
        End(c);
        co_return;
      }
      Parse(c, std::span(buf.data(), n));
    }
  }

  // Splits what arrived into multiplexer frames and books them.
  void Parse(const std::shared_ptr<Conn>& c, std::span<const std::uint8_t> bytes) {
    // Collected under the lock and answered after it, because Enqueue takes mu itself.
    std::vector<std::uint32_t> pings;
    {
      std::lock_guard lock(mu);
      c->bytes_received += bytes.size();
      auto& p = c->pending;
      p.insert(p.end(), bytes.begin(), bytes.end());
      std::size_t pos = 0;
      for (;;) {
        if (p.size() - pos < 12) break;
        const std::uint8_t* h = p.data() + pos;
        const std::uint8_t type = h[1];
        const std::uint16_t flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
        const std::uint32_t id =
            std::uint32_t{h[4]} << 24 | std::uint32_t{h[5]} << 16 | std::uint32_t{h[6]} << 8 | h[7];
        const std::uint32_t length = std::uint32_t{h[8]} << 24 | std::uint32_t{h[9]} << 16 |
                                     std::uint32_t{h[10]} << 8 | h[11];
        // Only Data frames carry bytes behind the header. In the others the length field is itself
        // the value: the credit added by a window update, or the number a ping wants back.
        const std::size_t payload = type == mux::kData ? length : 0;
        // An incomplete frame waits in pending. A Data frame with 100 bytes of payload takes 112;
        // if 50 have arrived, nothing is booked until the other 62 are there.
        if (p.size() - pos < 12 + payload) break;
        // Unknown types are not counted, but their 12 header bytes are still skipped below.
        if (type < 4) {
          ++c->frames[type];
          for (int bit = 0; bit < 4; ++bit) {
            if (flags & (1u << bit)) ++c->flagged[type][bit];
          }
        }
        if (type == mux::kData || type == mux::kWindowUpdate) {
          // The first frame on an id creates its entry, which starts with the initial window as
          // credit.
          auto& s = c->streams[id];
          // Taken before the flags are applied, so that answered grows only at the step from
          // unanswered to answered.
          const bool was_answered = s.ack || s.rst;
          if ((flags & mux::kAck) && !s.ack) {
            s.ack = true;
            ++c->acked;
          }
          if ((flags & mux::kRst) && !s.rst) {
            s.rst = true;
            ++c->reset;
          }
          if (!was_answered && (s.ack || s.rst)) ++c->answered;
          if (flags & mux::kFin) s.fin = true;
          if (type == mux::kWindowUpdate) s.credit += length;
          if (payload) s.data.append(reinterpret_cast<const char*>(h + 12), payload);
        } else if (type == mux::kPing && (flags & mux::kSyn) && answer_pings) {
          pings.push_back(length);
        }
        pos += 12 + payload;
      }
      // Done once after the loop, so the unfinished rest is moved to the front only once however
      // many frames came in.
      p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    for (std::uint32_t value : pings) {
      Item answer;
      mux::AppendHeader(answer.bytes, mux::kPing, mux::kAck, 0, value);
      Enqueue(c, std::move(answer));
    }
  }
};

HostileServer::HostileServer() : impl_(std::make_shared<Impl>()) {
  // Spawned before the thread starts, so run() finds work and does not return at once. The
  // acceptor has been listening since Impl was built, so port() is valid as soon as the
  // constructor returns.
  asio::co_spawn(impl_->ctx, impl_->AcceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx.run(); });
}

HostileServer::~HostileServer() {
  // Runs on the io_context's thread, where the sockets are in use. stop() comes last, so run()
  // returns after this handler and the join below can finish.
  asio::post(impl_->ctx, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::vector<std::shared_ptr<Impl::Conn>> conns;
    {
      std::lock_guard lock(impl->mu);
      // Copied because End locks mu for each connection.
      conns = impl->conns;
    }
    for (auto& c : conns) impl->End(c);
    impl->ctx.stop();
  });
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->conns.clear();
}

std::uint16_t HostileServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

int HostileServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

bool HostileServer::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Connections() >= n; }, timeout);
}

std::optional<Clock::time_point> HostileServer::OpenedAt(int n) const {
  std::lock_guard lock(impl_->mu);
  if (n < 1 || n > static_cast<int>(impl_->conns.size())) return std::nullopt;
  return impl_->conns[static_cast<std::size_t>(n - 1)]->opened;
}

std::optional<Clock::time_point> HostileServer::EndedAt(int n) const {
  std::lock_guard lock(impl_->mu);
  if (n < 1 || n > static_cast<int>(impl_->conns.size())) return std::nullopt;
  return impl_->conns[static_cast<std::size_t>(n - 1)]->ended_at;
}

bool HostileServer::CurrentEnded() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  // Having had no connection at all counts as ended.
  return c == nullptr || c->ended;
}

void HostileServer::Send(std::vector<std::uint8_t> mux_bytes) {
  // Empty input is dropped here: Writer would take it for an empty queue.
  if (auto c = impl_->Current(); c && !mux_bytes.empty()) {
    impl_->Enqueue(c, Item{false, std::move(mux_bytes)});
  }
}

void HostileServer::SendRaw(std::vector<std::uint8_t> bytes) {
  if (auto c = impl_->Current(); c && !bytes.empty())
    impl_->Enqueue(c, Item{true, std::move(bytes)});
}

std::uint64_t HostileServer::Unsent() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c ? c->unsent : 0;
}

std::uint64_t HostileServer::Written() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c ? c->written : 0;
}

bool HostileServer::WaitSent(std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Unsent() == 0; }, timeout);
}

// The payload is cut to the smallest of free credit, chunk and what remains. With 300000 bytes,
// the default chunk and no updates, 16 frames use up the 262144 of the initial window, and the
// other 37856 bytes wait for credit. chunk must be above 0, or the loop makes no progress.
bool HostileServer::SendData(std::uint32_t id, std::span<const std::uint8_t> payload,
                             std::chrono::milliseconds timeout, bool raw, std::size_t chunk) {
  const auto deadline = Clock::now() + timeout;
  std::uint64_t sent = 0;
  while (sent < payload.size()) {
    std::uint64_t room = 0;
    const bool ok = WaitUntil(
        [&] {
          // Ends the wait early on a lost connection; the check after it turns this into false.
          if (CurrentEnded()) return true;
          const std::uint64_t credit = Credit(id);
          room = credit > sent ? credit - sent : 0;
          return room > 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!ok || CurrentEnded()) return false;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({room, chunk, payload.size() - sent}));
    std::vector<std::uint8_t> frame;
    mux::AppendData(frame, id, 0, payload.subspan(static_cast<std::size_t>(sent), n));
    if (raw) {
      SendRaw(std::move(frame));
    } else {
      Send(std::move(frame));
    }
    sent += n;
  }
  // True means that everything is queued; WaitSent tells when it has been written.
  return true;
}

void HostileServer::Drop() {
  if (auto c = impl_->Current()) {
    // Holds the connection that was current at the call, so a reconnect in between does not get
    // the new one dropped.
    asio::post(impl_->ctx, [impl = impl_.get(), c] { impl->End(c); });
  }
}

void HostileServer::SetReading(bool on) {
  std::lock_guard lock(impl_->mu);
  // Kept for the whole server, not per connection, so it also holds after a reconnect.
  impl_->reading = on;
}

void HostileServer::SetAnswerPings(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = on;
}

namespace {
// Turns a single flag into its index in flagged: kRst, 8, gives 3. A combination such as kSyn |
// kAck, 3, gives -1, for which FramesWithFlag reports 0.
int FlagBit(std::uint16_t flag) {
  for (int bit = 0; bit < 4; ++bit) {
    if (flag == (1u << bit)) return bit;
  }
  return -1;
}
}  // namespace

std::uint64_t HostileServer::Frames(std::uint8_t type) const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c && type < 4 ? c->frames[type] : 0;
}

std::uint64_t HostileServer::FramesWithFlag(std::uint8_t type, std::uint16_t flag) const {
  auto c = impl_->Current();
  const int bit = FlagBit(flag);
  std::lock_guard lock(impl_->mu);
  return c && type < 4 && bit >= 0 ? c->flagged[type][static_cast<std::size_t>(bit)] : 0;
}

std::uint64_t HostileServer::BytesReceived() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c ? c->bytes_received : 0;
}

std::size_t HostileServer::StreamsAcked() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c ? c->acked : 0;
}

std::size_t HostileServer::StreamsReset() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c ? c->reset : 0;
}

std::size_t HostileServer::StreamsAnswered() const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  return c ? c->answered : 0;
}

std::string HostileServer::StreamData(std::uint32_t id) const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  if (!c) return {};
  auto it = c->streams.find(id);
  return it == c->streams.end() ? std::string() : it->second.data;
}

bool HostileServer::StreamFinished(std::uint32_t id) const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  if (!c) return false;
  auto it = c->streams.find(id);
  return it != c->streams.end() && (it->second.fin || it->second.rst);
}

std::uint64_t HostileServer::Credit(std::uint32_t id) const {
  auto c = impl_->Current();
  std::lock_guard lock(impl_->mu);
  if (!c) return 0;
  auto it = c->streams.find(id);
  // A stream the peer has not mentioned yet still has the initial window, so SendData can start
  // before any answer.
  return it == c->streams.end() ? mux::kInitialWindow : it->second.credit;
}

bool HostileServer::WaitUntil(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so even a zero or negative timeout gets one try. Predicates here
    // call methods that lock mu, so the caller must not hold it.
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace tunnel::testsupport
