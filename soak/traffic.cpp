/*
 * Generates visitor load on a tunnel and tallies how each operation ended. Start launches worker
 * threads that loop over one kind of operation, each using its own sockets and one slot in the
 * shared state. A worker arms its slot with its descriptor around an operation, so that the
 * watchdog thread, or Stop, can shut the socket down and make a blocked call return. Results go
 * into counters under the same mutex. Start must come before Stop, which joins every thread and
 * does its work once. Probe runs on the caller's thread and touches neither slots nor counters.
 */
#include "soak/traffic.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "soak/local_site.hpp"

namespace tunnel::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// An operation longer than this is cut by the watchdog and counted as failed.
constexpr auto kOperationLimit = 20s;

enum class Outcome { kOk, kFailed, kCorrupt };

// Offset is the position of body[0] in the whole answer: the second 16384-byte chunk is compared
// from PatternByte(16384). An empty body passes, so length needs its own check.
bool Exact(std::string_view body, std::uint64_t offset = 0) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != PatternByte(offset + i)) return false;
  }
  return true;
}

}  // namespace

// Held by shared_ptr in Traffic and its threads. The mutex guards counts and the slot contents;
// stop and port are atomics read without it. port is a reference, so the caller's atomic must
// outlive the threads.
struct Traffic::Shared {
  std::string host;
  const std::atomic<std::uint16_t>& port;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  TrafficCounts counts;
  // Per worker: the socket of the operation in progress and when it must end.
  struct Slot {
    int fd = -1;
    Clock::time_point deadline{};
  };
  std::vector<Slot> slots;

  Shared(std::string h, const std::atomic<std::uint16_t>& p) : host(std::move(h)), port(p) {}

  void Count(Outcome o, std::uint64_t bytes) {
    std::lock_guard lock(mu);
    if (o == Outcome::kOk) ++counts.ok;
    if (o == Outcome::kFailed) ++counts.failed;
    if (o == Outcome::kCorrupt) ++counts.corrupt;
    counts.bytes += bytes;
  }
  void Arm(std::size_t slot, int fd) {
    std::lock_guard lock(mu);
    // The limit covers the whole operation, not each read: all messages of one WebSocket round
    // share these 20 seconds.
    slots[slot] = {fd, Clock::now() + kOperationLimit};
  }
  void Disarm(std::size_t slot) {
    std::lock_guard lock(mu);
    slots[slot] = {};
  }
  void CutExpired() {
    // Holding the lock across shutdown keeps a worker waiting in Disarm from going on to destroy
    // its socket meanwhile. The descriptor is only shut down here; closing it stays with the
    // worker's socket object.
    std::lock_guard lock(mu);
    auto now = Clock::now();
    for (auto& s : slots) {
      if (s.fd >= 0 && now > s.deadline) {
        ::shutdown(s.fd, SHUT_RDWR);
        // Marks the slot idle, so later passes do not shut the same operation down again.
        s.fd = -1;
      }
    }
  }
};

namespace {

bool Connect(tcp::socket& s, std::uint16_t port) {
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true), ec);
  return true;
}

// GET target on an open connection; reads the whole answer (slowly when asked) and checks it.
Outcome Get(tcp::socket& s, beast::flat_buffer& buf, const std::string& host,
            const std::string& target, bool keep_alive, bool slow, std::uint64_t& bytes) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.keep_alive(keep_alive);
  boost::system::error_code ec;
  http::write(s, req, ec);
  if (ec) return Outcome::kFailed;
  if (!slow) {
    http::response_parser<http::string_body> p;
    // 64 MiB, well above the largest body requested here (8388608 bytes); a body over the limit
    // would end the read with an error.
    p.body_limit(64 << 20);
    http::read(s, buf, p, ec);
    if (ec || p.get().result() != http::status::ok) return Outcome::kFailed;
    bytes += p.get().body().size();
    return Exact(p.get().body()) ? Outcome::kOk : Outcome::kCorrupt;
  }
  // A slow reader: 16 KiB at a time with pauses, so the tunnel's windows fill up behind it.
  http::response_parser<http::buffer_body> p;
  p.body_limit(64 << 20);
  http::read_header(s, buf, p, ec);
  if (ec || p.get().result() != http::status::ok) return Outcome::kFailed;
  std::vector<char> chunk(16384);
  std::uint64_t offset = 0;
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    http::read(s, buf, p, ec);
    // need_buffer only says that the chunk is full while the body goes on, so it is the normal
    // result between chunks.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Outcome::kFailed;
    // After the read, size holds the unused space: 16384 minus what is left gives the bytes
    // received, fewer than 16384 at the end of the body.
    std::size_t n = chunk.size() - p.get().body().size;
    if (!Exact(std::string_view(chunk.data(), n), offset)) return Outcome::kCorrupt;
    offset += n;
    bytes += n;
    std::this_thread::sleep_for(5ms);
  }
  return Outcome::kOk;
}

void Worker(std::shared_ptr<Traffic::Shared> sh, Traffic::Kind kind, std::size_t slot) {
  asio::io_context ctx;
  std::optional<tcp::socket> kept;  // the keep-alive worker's connection
  // Belongs to the connection, not to one request: a read may take in bytes beyond the current
  // answer, and the next Get must start with them.
  beast::flat_buffer kept_buf;
  std::uint64_t round = 0;
  while (!sh->stop) {
    ++round;
    std::uint64_t bytes = 0;
    // Stays failed if the connection is refused, so that round is counted too.
    Outcome o = Outcome::kFailed;
    // A kept connection stays on its old port until an operation on it fails; only then does the
    // new value matter.
    const std::uint16_t port = sh->port;
    if (kind == Traffic::Kind::kKeepAlive) {
      if (!kept) {
        kept.emplace(ctx);
        kept_buf.clear();
        if (!Connect(*kept, port)) kept.reset();
      }
      if (kept) {
        sh->Arm(slot, kept->native_handle());
        o = Get(*kept, kept_buf, sh->host, "/page", true, false, bytes);
        // Must precede the reset below: once closed, the descriptor number can be reused, and the
        // watchdog could shut down an unrelated socket.
        sh->Disarm(slot);
        // After a failure or a mismatch the position in the stream cannot be relied on, so the
        // next round connects afresh.
        if (o != Outcome::kOk) kept.reset();
      }
    } else if (kind == Traffic::Kind::kWebSocket) {
      beast::websocket::stream<tcp::socket> ws(ctx);
      if (Connect(ws.next_layer(), port)) {
        sh->Arm(slot, ws.next_layer().native_handle());
        boost::system::error_code ec;
        ws.handshake(sh->host, "/ws", ec);
        o = ec ? Outcome::kFailed : Outcome::kOk;
        for (int i = 0; i < 20 && !ec && !sh->stop; ++i) {
          // Lengths run from 1 to 65536 and vary by round and message: round 1 sends 132 bytes,
          // then 1109.
          std::string msg(1 + (round * 131 + i * 977) % 65536, '\0');
          // Shifting the pattern by i makes the content depend on the message's place in the round
          // as well.
          for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = PatternByte(k + i);
          // A text message would have to be valid UTF-8, which nothing here ensures.
          ws.binary(true);
          ws.write(asio::buffer(msg), ec);
          beast::flat_buffer in;
          if (!ec) ws.read(in, ec);
          if (ec) {
            o = Outcome::kFailed;
            break;
          }
          if (beast::buffers_to_string(in.data()) != msg) {
            o = Outcome::kCorrupt;
            break;
          }
          bytes += msg.size();
        }
        if (!ec) ws.close(beast::websocket::close_code::normal, ec);
        sh->Disarm(slot);
      }
    } else {
      tcp::socket s(ctx);
      if (Connect(s, port)) {
        beast::flat_buffer buf;
        sh->Arm(slot, s.native_handle());
        std::string target = kind == Traffic::Kind::kNewConnection ? "/bytes/4096"
                             : kind == Traffic::Kind::kBulk        ? "/bytes/8388608"
                                                                   : "/bytes/2097152";
        o = Get(s, buf, sh->host, target, false, kind == Traffic::Kind::kSlowReader, bytes);
        sh->Disarm(slot);
      }
    }
    sh->Count(o, bytes);
    // Keeps a refused port from turning the loop into a busy spin.
    if (o != Outcome::kOk) std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

Traffic::Traffic(std::string subdomain, const std::atomic<std::uint16_t>& public_port)
    : shared_(std::make_shared<Shared>(subdomain + ".localhost", public_port)) {
  // Sized before any thread starts and never resized, so slot indexes stay valid. It also caps the
  // workers at 64.
  shared_->slots.resize(64);
  watchdog_ = std::thread([sh = shared_] {
    while (!sh->stop) {
      sh->CutExpired();
      std::this_thread::sleep_for(250ms);
    }
  });
}

Traffic::~Traffic() {
  Stop();
}

void Traffic::Start(Kind kind, int workers) {
  // Workers beyond the slots are silently not started: with 60 running, a request for 10 adds 4.
  for (int i = 0; i < workers && threads_.size() < shared_->slots.size(); ++i) {
    // The size is taken before the new thread is added, so the first worker gets slot 0.
    threads_.emplace_back(Worker, shared_, kind, threads_.size());
  }
}

void Traffic::Stop() {
  // The exchange lets only the first call through, so the destructor can follow an explicit Stop
  // without joining twice.
  if (shared_->stop.exchange(true)) return;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& s : shared_->slots) {
      if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
    }
  }
  // Joined after the lock is released, because workers need the mutex in Disarm and Count before
  // they can finish.
  for (auto& t : threads_) t.join();
  watchdog_.join();
}

TrafficCounts Traffic::Counts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->counts;
}

bool Traffic::Probe(int timeout_ms) const {
  asio::io_context ctx;
  tcp::socket s(ctx);
  if (!Connect(s, shared_->port)) return false;
  // 1500 ms becomes 1 second and 500000 microseconds. This bounds each recv, while the deadline
  // below ends the loop when data keeps trickling in.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A plain blocking request with a receive limit: asio's blocking read would wait past it.
  std::string req =
      "GET /page HTTP/1.1\r\nHost: " + shared_->host + "\r\nConnection: close\r\n\r\n";
  if (::send(s.native_handle(), req.data(), req.size(), MSG_NOSIGNAL) !=
      static_cast<long>(req.size())) {
    return false;
  }
  std::string got;
  char buf[4096];
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    long n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero is the expected end, since the request asks the server to close; a timeout or error
    // also stops here, and the checks below judge what arrived.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto body_at = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 200", 0) != 0 || body_at == std::string::npos) return false;
  std::string_view body(got.data() + body_at + 4, got.size() - body_at - 4);
  // The length check matters because a body cut short would still match the pattern. The body is
  // the raw bytes after the blank line, so chunked framing would fail.
  return body.size() == 1024 && Exact(body);
}

}  // namespace tunnel::soak
