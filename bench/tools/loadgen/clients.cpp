// loadgen's load clients: a download, an upload, time to first byte, and idle connections.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/tools/loadgen/loadgen.hpp"

namespace loadgen {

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

}  // namespace loadgen
