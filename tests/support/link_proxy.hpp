// A bad network between two programs: a TCP relay on loopback, on its own thread, that delays,
// rate-limits, stalls, blackholes, resets or cuts what passes through it, switchable while
// connections are open. The kernel here has no netem, so latency comes from user space.
//
// Each accepted connection gets its own connection upstream. Up is client to upstream, down the
// reverse. A delayed byte leaves the relay no earlier than `delay` after it arrived; with a rate,
// bytes leave at most that fast, and reading stops once a direction holds rate*delay bytes (plus
// a little), as a real link's buffers fill.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tunnel::testsupport {

class LinkProxy {
 public:
  enum class Dir { kUp, kDown };

  // Listens on 127.0.0.1 at a free port and relays to upstream_host:upstream_port.
  LinkProxy(std::string upstream_host, std::uint16_t upstream_port);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  std::uint16_t port() const;
  // Connections accepted from now on go here (a server restarted on another port).
  void SetUpstream(std::uint16_t upstream_port);

  // One-way delay of a direction; both directions for the round trip.
  void SetDelay(Dir d, std::chrono::milliseconds delay);
  // Bytes per second; 0 is unlimited.
  void SetRate(Dir d, std::uint64_t bytes_per_second);
  // Stall: keep reading but forward nothing (a frozen middlebox). Undone by passing false.
  void SetStall(Dir d, bool on);
  // Blackhole: both directions neither read nor forward, connections stay open, new connections
  // are accepted but get nothing through. Undone by passing false.
  void SetBlackhole(bool on);
  // Closes every open connection abortively (RST) on both sides.
  void ResetAll();
  // The next (or current) connections of a direction end abruptly once n more bytes have passed;
  // nullopt: no cut.
  void CutAfter(Dir d, std::optional<std::uint64_t> n);

  // Connections currently relayed, and all accepted so far.
  std::size_t OpenConnections() const;
  std::size_t AcceptedConnections() const;
  // Bytes forwarded in a direction, over all connections.
  std::uint64_t Forwarded(Dir d) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tunnel::testsupport
