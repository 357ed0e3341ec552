// linkproxy: a slow link on loopback for the end-to-end benchmark's WAN cases (bench/run.sh).
//
//   linkproxy UPSTREAM_PORT DELAY_MS_EACH_WAY [RATE_BYTES_PER_S]
//
// Listens on 127.0.0.1 at a kernel-chosen port (printed as "PORT n"), relays every connection to
// 127.0.0.1:UPSTREAM_PORT, holding each byte DELAY_MS_EACH_WAY in both directions (so the round
// trip gains twice that) and, with a rate, pacing each direction to that many bytes per second.
// Runs until SIGTERM or SIGINT. The relay itself is the tests' link-impairment proxy, so the
// benchmark's links behave as the ones the tests were written against.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/link_proxy.hpp"

namespace {

bool ParseUint(const char* s, std::uint64_t max, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t port = 0, delay_ms = 0, rate = 0;
  if ((argc != 3 && argc != 4) || !ParseUint(argv[1], 65535, port) || port == 0 ||
      !ParseUint(argv[2], 60000, delay_ms) ||
      (argc == 4 && !ParseUint(argv[3], UINT64_MAX, rate))) {
    std::fprintf(stderr, "usage: linkproxy UPSTREAM_PORT DELAY_MS_EACH_WAY [RATE_BYTES_PER_S]\n");
    return 2;
  }

  // Blocked before the relay's thread starts, so that it inherits the mask and the signals reach
  // sigwait below rather than killing the process before the relay's sockets are closed.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  using tunnel::testsupport::LinkProxy;
  LinkProxy proxy("127.0.0.1", static_cast<std::uint16_t>(port));
  for (auto d : {LinkProxy::Dir::kUp, LinkProxy::Dir::kDown}) {
    proxy.SetDelay(d, std::chrono::milliseconds(delay_ms));
    proxy.SetRate(d, rate);
  }
  std::printf("PORT %u\n", static_cast<unsigned>(proxy.port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
