// The local service of the soak run: a small HTTP/1.1 site with WebSocket echo, on its own
// threads (one per connection; the soak keeps tens of them). Every body is a known pattern, so
// the far end can check each byte that came through the tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tunnel::soak {

// Byte i of every generated body.
inline char PatternByte(std::uint64_t i) {
  return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}

class LocalSite {
 public:
  // Listens on 127.0.0.1 at a free port. Paths:
  //   /bytes/<n>        n pattern bytes (Content-Length)
  //   /slow/<n>         n pattern bytes written in 16 KiB pieces 20 ms apart
  //   /ws               WebSocket upgrade, then every message echoed
  //   anything else     a 1 KiB page
  LocalSite();
  ~LocalSite();
  LocalSite(const LocalSite&) = delete;
  LocalSite& operator=(const LocalSite&) = delete;

  std::uint16_t port() const;
  std::uint64_t Requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tunnel::soak
