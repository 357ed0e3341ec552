// The load clients' connection, plain or TLS, and the reading of the service's answers.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bench/tools/loadgen/loadgen.hpp"

namespace loadgen {

SSL_CTX* g_tls = nullptr;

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

}  // namespace loadgen
