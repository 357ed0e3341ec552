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
//
// The parts: common.cpp (socket helpers), service.cpp (the service), link.cpp (the clients'
// connection, plain or TLS) and clients.cpp (the load clients).
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/tools/loadgen/loadgen.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::memset(loadgen::g_fill, 'x', sizeof loadgen::g_fill);
  if (const char* tls = std::getenv("LOADGEN_TLS"); tls != nullptr && std::string_view(tls) == "1") {
    loadgen::g_tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(loadgen::g_tls);
    SSL_CTX_set_verify(loadgen::g_tls, SSL_VERIFY_PEER, nullptr);
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return loadgen::Serve();
  if (argc == 5) {
    int port = std::atoi(argv[2]);
    std::string host = argv[3];
    if (mode == "down") return loadgen::Down(port, host, std::atof(argv[4]));
    if (mode == "up") return loadgen::Up(port, host, std::atof(argv[4]));
    if (mode == "firstbyte") return loadgen::FirstByte(port, host, std::atoi(argv[4]));
    if (mode == "idle") return loadgen::Idle(port, host, std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: loadgen serve | down|up PORT HOST SECONDS | firstbyte PORT HOST COUNT | idle PORT HOST N\n"
                       "       (LOADGEN_TLS=1: the clients speak HTTPS)\n");
  return 2;
}
