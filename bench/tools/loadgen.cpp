// loadgen: the local service and the load clients of the end-to-end benchmark (bench/run.sh).
//
//   loadgen serve                      HTTP service on 127.0.0.1 (kernel-chosen port, printed as "PORT n"):
//                                        GET /bytes/N  N bytes of body (keep-alive unless "Connection: close")
//                                        GET /stream   an endless body, until the client goes away
//                                        POST /sink    counts the body until end of stream, answers the count
//   loadgen down PORT HOST SECONDS     one connection reading /stream for SECONDS; prints "bytes seconds"
//   loadgen up PORT HOST SECONDS       one connection writing to /sink for SECONDS, then waits for the
//                                      service's count; prints "bytes seconds" (fails if bytes were lost)
//   loadgen firstbyte PORT HOST COUNT  COUNT times: connect, send a request, wait for the first byte of
//                                      the answer; prints "median_us p99_us"
//   loadgen idle PORT HOST N           opens N keep-alive connections, one request each, prints "ready",
//                                      then holds them until standard input closes
//   LOADGEN_TLS=1                      the clients speak HTTPS
//
// Plain POSIX sockets and one epoll loop: the service must cost as little as possible, so that what
// the benchmark measures is the path in between.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1 << 20;
char g_fill[kChunk];

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  NoDelay(fd);
  return fd;
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool HasTokenCI(std::string_view head, std::string_view needle) {
  auto it = std::search(head.begin(), head.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  return it != head.end();
}

// ---------------------------------------------------------------------------------------------
// The service.

struct Conn {
  int fd;
  std::string in;
  std::string out;         // header (and small bodies) still to write
  std::size_t out_off = 0;
  uint64_t body_left = 0;  // body bytes from g_fill still to write after `out`
  bool endless = false;    // /stream
  bool sink = false;       // /sink: counting until end of stream
  uint64_t sunk = 0;
  bool close_after = false;
  bool want_out = false;
};

class Service {
 public:
  explicit Service(int listener) : listener_(listener) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
    scratch_.resize(256 * 1024);
  }

  void Run() {
    std::vector<epoll_event> events(512);
    for (;;) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          Accept();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        bool alive = true;
        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) alive = Flush(c);
        if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) alive = OnReadable(c);
        if (!alive) Drop(fd);
      }
    }
  }

 private:
  void Accept() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      NoDelay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd] = std::move(c);
    }
  }

  void Drop(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);
  }

  void WantOut(Conn& c, bool on) {
    if (c.want_out == on) return;
    c.want_out = on;
    epoll_event ev{};
    ev.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.fd = c.fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  bool Busy(const Conn& c) const { return c.out_off < c.out.size() || c.body_left > 0 || c.endless; }

  // Writes what is pending; false when the connection is finished or broken.
  bool Flush(Conn& c) {
    // An endless body yields the loop now and then, so that other connections are served too.
    for (int rounds = 0; Busy(c); ++rounds) {
      if (rounds == 16) {
        WantOut(c, true);
        return true;
      }
      iovec iov[2];
      int cnt = 0;
      if (c.out_off < c.out.size()) {
        iov[cnt++] = {c.out.data() + c.out_off, c.out.size() - c.out_off};
      }
      std::size_t body = c.endless ? kChunk : static_cast<std::size_t>(std::min<uint64_t>(c.body_left, kChunk));
      if (body > 0) iov[cnt++] = {g_fill, body};
      ssize_t w = writev(c.fd, iov, cnt);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WantOut(c, true);
        return true;
      }
      if (w <= 0) return false;
      std::size_t left = static_cast<std::size_t>(w);
      std::size_t head = std::min(left, c.out.size() - c.out_off);
      c.out_off += head;
      left -= head;
      if (!c.endless) c.body_left -= left;
    }
    c.out.clear();
    c.out_off = 0;
    WantOut(c, false);
    if (c.close_after) return false;
    return ProcessHeads(c);
  }

  bool OnReadable(Conn& c) {
    for (;;) {
      ssize_t r = read(c.fd, scratch_.data(), scratch_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r < 0) return false;
      if (r == 0) {
        if (!c.sink) return false;
        // End of the uploaded body: answer with the count, then close.
        c.sink = false;
        std::string body = std::to_string(c.sunk);
        c.out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
        c.close_after = true;
        return Flush(c);
      }
      if (c.sink) {
        c.sunk += static_cast<uint64_t>(r);
        continue;
      }
      if (c.endless) continue;  // nothing more is expected from a /stream client
      c.in.append(scratch_.data(), static_cast<std::size_t>(r));
      // Heads are answered as soon as they are complete, so an upload body that follows its head
      // at once is counted rather than buffered.
      if (!Busy(c) && !ProcessHeads(c)) return false;
      if (!c.sink && c.in.size() > 64 * 1024) return false;
    }
    if (Busy(c) || c.sink) return true;
    return ProcessHeads(c);
  }

  // Answers every complete request head waiting in `in`, one at a time.
  bool ProcessHeads(Conn& c) {
    while (!Busy(c) && !c.sink && !c.close_after) {
      auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::string head = c.in.substr(0, end + 4);
      c.in.erase(0, end + 4);
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
      std::string_view method(head.data(), sp1);
      std::string_view path(head.data() + sp1 + 1, sp2 - sp1 - 1);
      bool close_req = HasTokenCI(head, "\r\nconnection: close") || HasTokenCI(head, "HTTP/1.0\r\n");
      if (method == "POST" && path == "/sink") {
        c.sink = true;
        c.sunk = c.in.size();
        c.in.clear();
        return true;
      }
      if (path == "/stream") {
        c.out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        c.endless = true;
        return Flush(c);
      }
      uint64_t n = 0;
      if (path.rfind("/bytes/", 0) == 0) n = std::strtoull(std::string(path.substr(7)).c_str(), nullptr, 10);
      n = std::min<uint64_t>(n, 1ull << 30);
      c.out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(n) + (close_req ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
      c.body_left = n;
      c.close_after = close_req;
      if (!Flush(c)) return false;
    }
    return true;
  }

  int listener_;
  int ep_;
  std::vector<char> scratch_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

int Serve() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(fd, 4096) != 0) Die("listen");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  Service(fd).Run();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The clients. With LOADGEN_TLS=1 they speak HTTPS (the server is checked against the default
// trust store, which SSL_CERT_FILE can point at a test authority, with the Host as the name).

SSL_CTX* g_tls = nullptr;

struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
};

[[noreturn]] void DieTls(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: ", what.c_str());
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

// Connects, and with TLS completes the handshake, so that a caller can time the request alone.
Link Open(int port, const std::string& host) {
  Link l;
  l.fd = Connect(port);
  if (g_tls == nullptr) return l;
  l.ssl = SSL_new(g_tls);
  SSL_set_fd(l.ssl, l.fd);
  SSL_set_tlsext_host_name(l.ssl, host.c_str());
  SSL_set1_host(l.ssl, host.c_str());
  if (SSL_connect(l.ssl) != 1) DieTls("TLS handshake");
  return l;
}

ssize_t Read(Link& l, char* p, std::size_t n) {
  if (l.ssl == nullptr) {
    ssize_t r;
    do r = read(l.fd, p, n);
    while (r < 0 && errno == EINTR);
    return r;
  }
  int r = SSL_read(l.ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
  if (r > 0) return r;
  return SSL_get_error(l.ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

void WriteAll(Link& l, const char* p, std::size_t n) {
  if (l.ssl == nullptr) return WriteAll(l.fd, p, n);
  while (n > 0) {
    int w = SSL_write(l.ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (w <= 0) DieTls("TLS write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Ends the sending side only; with TLS a close_notify goes first.
void ShutWrite(Link& l) {
  if (l.ssl != nullptr) SSL_shutdown(l.ssl);
  shutdown(l.fd, SHUT_WR);
}

void Close(Link& l) {
  if (l.ssl != nullptr) SSL_free(l.ssl);
  close(l.fd);
  l = Link{};
}

// Reads until the end of the response head; returns the body bytes already read behind it.
std::size_t ReadHead(Link& l, std::string& head) {
  char buf[8192];
  for (;;) {
    ssize_t r = Read(l, buf, sizeof buf);
    if (r <= 0) {
      errno = r == 0 ? ECONNRESET : errno;
      Die("reading the response head");
    }
    head.append(buf, static_cast<std::size_t>(r));
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t extra = head.size() - (end + 4);
      head.resize(end + 4);
      return extra;
    }
    if (head.size() > 64 * 1024) {
      errno = EPROTO;
      Die("response head too large");
    }
  }
}

void CheckOk(const std::string& head) {
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "loadgen: unexpected answer: %.80s\n", head.c_str());
    std::exit(1);
  }
}

uint64_t ContentLength(const std::string& head) {
  std::string_view key = "\r\ncontent-length:";
  auto it = std::search(head.begin(), head.end(), key.begin(), key.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  if (it == head.end()) {
    std::fprintf(stderr, "loadgen: answer without Content-Length\n");
    std::exit(1);
  }
  return std::strtoull(&*(it + static_cast<std::ptrdiff_t>(key.size())), nullptr, 10);
}

// Reads the rest of a body of `want` bytes of which `got` arrived with the head.
void ReadBody(Link& l, uint64_t got, uint64_t want) {
  char buf[65536];
  while (got < want) {
    ssize_t r = Read(l, buf, static_cast<std::size_t>(std::min<uint64_t>(sizeof buf, want - got)));
    if (r <= 0) {
      errno = r == 0 ? ECONNRESET : errno;
      Die("reading a body");
    }
    got += static_cast<uint64_t>(r);
  }
}

int Down(int port, const std::string& host, double secs) {
  std::vector<char> buf(kChunk);
  auto t0 = Clock::now();
  Link l = Open(port, host);
  std::string req = "GET /stream HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  WriteAll(l, req.data(), req.size());
  std::string head;
  uint64_t total = ReadHead(l, head);
  CheckOk(head);
  auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  Clock::time_point now;
  while ((now = Clock::now()) < deadline) {
    ssize_t r = Read(l, buf.data(), buf.size());
    if (r <= 0) {
      errno = r == 0 ? ECONNRESET : errno;
      Die("download ended early");
    }
    total += static_cast<uint64_t>(r);
  }
  Close(l);
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(total), Seconds(t0, now));
  return 0;
}

int Up(int port, const std::string& host, double secs) {
  auto t0 = Clock::now();
  Link l = Open(port, host);
  std::string req = "POST /sink HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  WriteAll(l, req.data(), req.size());
  auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  uint64_t sent = 0;
  while (Clock::now() < deadline) {
    WriteAll(l, g_fill, kChunk);
    sent += kChunk;
  }
  ShutWrite(l);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t r = Read(l, buf, sizeof buf);
    if (r < 0) Die("reading the upload count");
    if (r == 0) break;
    answer.append(buf, static_cast<std::size_t>(r));
  }
  auto t1 = Clock::now();
  Close(l);
  auto end = answer.find("\r\n\r\n");
  uint64_t got = end == std::string::npos ? 0 : std::strtoull(answer.c_str() + end + 4, nullptr, 10);
  if (got != sent) {
    std::fprintf(stderr, "loadgen: upload lost bytes: sent %llu, service received %llu\n",
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got));
    return 1;
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(sent), Seconds(t0, t1));
  return 0;
}

// The answer is read by its Content-Length rather than to the end of the connection: a tunnel that
// forwards the end of a stream only once both sides have ended theirs would otherwise never end it.
int FirstByte(int port, const std::string& host, int count) {
  std::string req = "GET /bytes/1024 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::vector<double> us;
  for (int i = 0; i < count + 10; ++i) {
    // With TLS the clock starts after the visitor's handshake: the figure is the tunnel's path.
    auto t0 = Clock::now();
    Link l = Open(port, host);
    if (l.ssl != nullptr) t0 = Clock::now();
    WriteAll(l, req.data(), req.size());
    char first;
    ssize_t r = Read(l, &first, 1);
    auto t1 = Clock::now();
    if (r != 1) Die("no answer");
    std::string head(1, first);
    std::size_t extra = ReadHead(l, head);
    CheckOk(head);
    ReadBody(l, extra, ContentLength(head));
    Close(l);
    if (i >= 10) us.push_back(Seconds(t0, t1) * 1e6);  // the first few warm the path up
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
  return 0;
}

int Idle(int port, const std::string& host, int n) {
  std::string req = "GET /bytes/16 HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<Link> links;
  for (int i = 0; i < n; ++i) {
    Link l = Open(port, host);
    WriteAll(l, req.data(), req.size());
    std::string head;
    std::size_t got = ReadHead(l, head);
    CheckOk(head);
    ReadBody(l, got, 16);
    links.push_back(l);
  }
  std::printf("ready %d\n", n);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (Link& l : links) Close(l);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::memset(g_fill, 'x', sizeof g_fill);
  if (const char* tls = std::getenv("LOADGEN_TLS"); tls != nullptr && std::string_view(tls) == "1") {
    g_tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(g_tls);
    SSL_CTX_set_verify(g_tls, SSL_VERIFY_PEER, nullptr);
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  if (argc == 5) {
    int port = std::atoi(argv[2]);
    std::string host = argv[3];
    if (mode == "down") return Down(port, host, std::atof(argv[4]));
    if (mode == "up") return Up(port, host, std::atof(argv[4]));
    if (mode == "firstbyte") return FirstByte(port, host, std::atoi(argv[4]));
    if (mode == "idle") return Idle(port, host, std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: loadgen serve | down|up PORT HOST SECONDS | firstbyte PORT HOST COUNT | idle PORT HOST N\n"
                       "       (LOADGEN_TLS=1: the clients speak HTTPS)\n");
  return 2;
}
