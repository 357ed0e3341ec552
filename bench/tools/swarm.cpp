// swarm: many idle agents in one process, to measure what each costs the server.
//
//   swarm CONTROL_PORT TOKEN N [SECONDS]
//
// Opens N agent connections to 127.0.0.1:CONTROL_PORT (subdomains s0 .. sN-1, one token), at
// most kInFlight handshakes at a time, and prints "connected N in S s (R per s), F failed".
// Then it keeps them idle: it answers the server's keepalive pings (and WebSocket pings) and
// nothing else, until standard input closes or SECONDS have passed, and prints
// "pings P, closed C". Each agent costs this process a socket and a few dozen bytes: it parses
// frames as they come, keeping only what a header cut in two needs.
//
// One epoll loop, plain sockets, no library of the project: the cost it measures is the
// server's alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInFlight = 128;

enum class Phase : std::uint8_t { kConnecting, kHead, kOpen, kDead };

struct Agent {
  int fd = -1;
  Phase phase = Phase::kConnecting;
  // WebSocket frame being read: header bytes gathered, payload left, its opcode.
  std::uint8_t ws_head[14];
  std::uint8_t ws_have = 0;
  std::uint8_t opcode = 0;
  std::uint64_t ws_left = 0;
  // Multiplexer frame being read inside the message payloads.
  std::uint8_t mux_head[12];
  std::uint8_t mux_have = 0;
  std::uint32_t mux_skip = 0;  // data payload left to skip
  std::string head;            // the 101 answer while it arrives
};

int g_port = 0;
std::string g_token;
std::uint64_t g_pings = 0;
std::uint64_t g_closed = 0;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "swarm: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void Send(Agent& a, const std::uint8_t* p, std::size_t n) {
  // Tiny answers on an idle connection: the socket buffer always has room.
  while (n > 0) {
    ssize_t w = write(a.fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A client frame: masked (with a zero key, which leaves the payload as it is).
void SendWs(Agent& a, std::uint8_t opcode, const std::uint8_t* payload, std::size_t n) {
  std::uint8_t buf[6 + 125];
  buf[0] = static_cast<std::uint8_t>(0x80 | opcode);
  buf[1] = static_cast<std::uint8_t>(0x80 | n);
  std::memset(buf + 2, 0, 4);
  std::memcpy(buf + 6, payload, n);
  Send(a, buf, 6 + n);
}

void OnMuxHeader(Agent& a) {
  const std::uint8_t* h = a.mux_head;
  const std::uint8_t type = h[1];
  const std::uint16_t flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
  const std::uint32_t length =
      static_cast<std::uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
  if (type == 0) a.mux_skip = length;   // data: never expected, skipped
  if (type == 2 && (flags & 1) != 0) {  // ping with SYN: answered with ACK
    std::uint8_t ack[12];
    std::memcpy(ack, h, 12);
    ack[2] = 0;
    ack[3] = 2;
    SendWs(a, 2, ack, 12);
    ++g_pings;
  }
}

void OnPayload(Agent& a, const std::uint8_t* p, std::size_t n) {
  if (a.opcode == 9) {  // WebSocket ping: pong with its payload (small, one read in practice)
    SendWs(a, 10, p, n);
    return;
  }
  if (a.opcode == 8) return;
  while (n > 0) {
    if (a.mux_skip > 0) {
      std::size_t k = std::min<std::size_t>(a.mux_skip, n);
      a.mux_skip -= static_cast<std::uint32_t>(k);
      p += k;
      n -= k;
      continue;
    }
    std::size_t k = std::min<std::size_t>(12 - a.mux_have, n);
    std::memcpy(a.mux_head + a.mux_have, p, k);
    a.mux_have = static_cast<std::uint8_t>(a.mux_have + k);
    p += k;
    n -= k;
    if (a.mux_have == 12) {
      a.mux_have = 0;
      OnMuxHeader(a);
    }
  }
}

// Feeds WebSocket bytes; false once the server closed.
bool OnWs(Agent& a, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (a.ws_left == 0 && a.ws_have < 2) {
      a.ws_head[a.ws_have++] = *p++;
      --n;
      continue;
    }
    if (a.ws_left == 0) {
      std::size_t need = 2;
      std::uint8_t len7 = a.ws_head[1] & 0x7f;
      if (len7 == 126) need += 2;
      if (len7 == 127) need += 8;
      if (a.ws_have < need) {
        a.ws_head[a.ws_have++] = *p++;
        --n;
        continue;
      }
      std::uint64_t len = len7;
      if (len7 == 126) len = static_cast<std::uint64_t>(a.ws_head[2]) << 8 | a.ws_head[3];
      if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | a.ws_head[2 + i];
      }
      a.opcode = a.ws_head[0] & 0x0f;
      a.ws_have = 0;
      if (a.opcode == 8) return false;
      if (len == 0) continue;
      a.ws_left = len;
    }
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(a.ws_left, n));
    OnPayload(a, p, k);
    a.ws_left -= k;
    p += k;
    n -= k;
  }
  return true;
}

void Kill(int ep, Agent& a) {
  epoll_ctl(ep, EPOLL_CTL_DEL, a.fd, nullptr);
  close(a.fd);
  a.fd = -1;
  a.phase = Phase::kDead;
  std::string().swap(a.head);
}

void StartConnect(int ep, Agent& a, std::size_t index) {
  a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (a.fd < 0) Die("socket");
  int one = 1;
  setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(a.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    Die("connect");
  }
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN;
  ev.data.u64 = index;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev) != 0) Die("epoll_ctl");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: swarm CONTROL_PORT TOKEN N [SECONDS]\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_token = argv[2];
  const std::size_t n = std::strtoul(argv[3], nullptr, 10);
  const double hold = argc > 4 ? std::atof(argv[4]) : 1e9;
  std::vector<Agent> agents(n);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) Die("epoll_create1");
  epoll_event stdin_ev{};
  stdin_ev.events = EPOLLIN;
  stdin_ev.data.u64 = ~std::uint64_t{0};
  const bool watch_stdin = epoll_ctl(ep, EPOLL_CTL_ADD, 0, &stdin_ev) == 0;

  std::size_t next = 0, pending = 0, connected = 0, failed = 0;
  const auto start = Clock::now();
  auto connected_at = start;
  bool reported = false;
  std::vector<epoll_event> events(1024);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    while (pending < kInFlight && next < n) {
      StartConnect(ep, agents[next], next);
      ++next;
      ++pending;
    }
    if (!reported && connected + failed == n) {
      connected_at = Clock::now();
      const double s = std::chrono::duration<double>(connected_at - start).count();
      std::printf("connected %zu in %.2f s (%.0f per s), %zu failed\n", connected, s, connected / s,
                  failed);
      std::fflush(stdout);
      reported = true;
    }
    if (reported && std::chrono::duration<double>(Clock::now() - connected_at).count() >= hold) {
      break;
    }
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 500);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) Die("epoll_wait");
    bool stop = false;
    for (int i = 0; i < k; ++i) {
      if (events[i].data.u64 == ~std::uint64_t{0}) {
        ssize_t r = read(0, buf.data(), buf.size());
        if (r <= 0) {
          stop = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, 0, nullptr);
        }
        continue;
      }
      Agent& a = agents[events[i].data.u64];
      if (a.phase == Phase::kDead) continue;
      if (a.phase == Phase::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Kill(ep, a);
          ++failed;
          --pending;
          continue;
        }
        const std::size_t index = events[i].data.u64;
        std::string req = "GET /_control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "X-Tunnel-Subdomain: s" +
                          std::to_string(index) + "\r\nX-Tunnel-Auth: " + g_token + "\r\n\r\n";
        Send(a, reinterpret_cast<const std::uint8_t*>(req.data()), req.size());
        a.phase = Phase::kHead;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = index;
        epoll_ctl(ep, EPOLL_CTL_MOD, a.fd, &ev);
        continue;
      }
      ssize_t r = read(a.fd, buf.data(), buf.size());
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        if (a.phase == Phase::kHead) {
          ++failed;
          --pending;
        } else {
          ++g_closed;
        }
        Kill(ep, a);
        continue;
      }
      const std::uint8_t* p = buf.data();
      std::size_t len = static_cast<std::size_t>(r);
      if (a.phase == Phase::kHead) {
        a.head.append(reinterpret_cast<const char*>(p), len);
        std::size_t end = a.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (a.head.compare(0, 12, "HTTP/1.1 101") != 0) {
          if (failed < 3) std::fprintf(stderr, "swarm: refused: %s\n", a.head.c_str());
          ++failed;
          --pending;
          Kill(ep, a);
          continue;
        }
        std::size_t rest = a.head.size() - end - 4;
        p += len - rest;
        len = rest;
        std::string().swap(a.head);
        a.phase = Phase::kOpen;
        ++connected;
        --pending;
      }
      if (!OnWs(a, p, len)) {
        ++g_closed;
        Kill(ep, a);
      }
    }
    if (stop) break;
  }
  (void)watch_stdin;
  std::printf("pings %llu, closed %llu\n", static_cast<unsigned long long>(g_pings),
              static_cast<unsigned long long>(g_closed));
  return 0;
}
