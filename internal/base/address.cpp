/*
 * Reduces a peer address to the one it is counted under; SourceKey formats SourceOf's result, so
 * both group peers alike.
 */
#include "internal/base/address.hpp"

namespace tunnel::base {
namespace ip = boost::asio::ip;

ip::address SourceOf(const ip::address& peer) {
  if (!peer.is_v6()) return peer;
  ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

std::string SourceKey(const ip::address& peer) {
  const ip::address source = SourceOf(peer);
  if (source.is_unspecified()) return "?";
  return source.is_v6() ? source.to_string() + "/64" : source.to_string();
}

}  // namespace tunnel::base
