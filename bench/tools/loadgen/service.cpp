// loadgen's local service: one epoll loop answering /bytes/N, /stream and /sink, written to cost as
// little as possible so that what the benchmark measures is the path in between.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/tools/loadgen/loadgen.hpp"

namespace loadgen {
namespace {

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

}  // namespace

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

}  // namespace loadgen
