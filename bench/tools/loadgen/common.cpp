// The helpers every mode of loadgen uses: failing loudly, timing, and plain loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/tools/loadgen/loadgen.hpp"

namespace loadgen {

// Static storage, so it holds zeros until main fills it; kChunk is 1 << 20, one mebibyte.
char g_fill[kChunk];

// Takes errno as it stands at the call, so callers that fail without a system error set it first,
// as ReadHead does with ECONNRESET at end of stream.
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

// Meant for a blocking socket, because EAGAIN would end the program. A write may take only part of
// the bytes, so p and n advance by what was accepted.
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Matches anywhere in head, so the service puts "\r\n" before "connection: close" to tie it to the
// start of a line.
bool HasTokenCI(std::string_view head, std::string_view needle) {
  auto it = std::search(head.begin(), head.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  return it != head.end();
}

}  // namespace loadgen
