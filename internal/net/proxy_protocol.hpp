// The binary header (version 2) of the PROXY protocol: a relay that passes a TCP connection on
// puts it first, so that the server behind it learns the client's address and port, and the
// address the client had reached. Only what a relay of TCP needs: the PROXY command for TCP over
// IPv4 or IPv6, and LOCAL (a connection of the relay's own, such as a health check).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tunnel::net {

// The fixed part: 12 bytes of signature, version and command, family, length of the addresses.
inline constexpr std::size_t kProxyV2FixedSize = 16;
// Longest header taken: addresses of TCP over IPv6 (36 bytes) and room for extensions (TLVs),
// which are skipped.
inline constexpr std::size_t kProxyV2MaxSize = kProxyV2FixedSize + 512;

// The header that says client reached local; both of one family (an IPv4 address mapped into
// IPv6 is written as IPv4 when the other is IPv4 too).
std::string ProxyV2Header(const boost::asio::ip::tcp::endpoint& client,
                          const boost::asio::ip::tcp::endpoint& local);

struct ProxyV2 {
  enum class Status {
    kNeedMore,  // too few bytes yet: `size` tells how many the whole header has (once known)
    kOk,
    kBad,  // not a header of version 2, or one this side does not take
  };
  Status status = Status::kNeedMore;
  std::size_t size = kProxyV2FixedSize;  // bytes of the whole header
  bool local = false;                    // LOCAL: no addresses, the relay's own connection
  boost::asio::ip::tcp::endpoint client;
  boost::asio::ip::tcp::endpoint reached;
};

// Parses the header at the start of bytes (which may hold more after it).
ProxyV2 ParseProxyV2(std::span<const std::uint8_t> bytes);

}  // namespace tunnel::net
