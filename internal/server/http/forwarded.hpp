// A reverse proxy in front of the server (nginx terminating TLS, say) makes every connection come
// from the proxy's own address. For the proxies the operator names, the server takes the client's
// address and scheme from the forwarding headers the proxy sets, so that access lines, limits per
// address and the loopback-only rules see the real client, and pairing hands out the public
// address. From anyone else those headers are ignored: a client could write anything in them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tunnel::server {

class TrustedProxies {
 public:
  // Comma-separated addresses or networks: "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8".
  static std::pair<TrustedProxies, base::Error> Parse(std::string_view list);

  bool Empty() const { return nets_.empty(); }
  bool Contains(const boost::asio::ip::address& addr) const;

  // The client a trusted proxy at peer speaks for, from its X-Forwarded-For value: the rightmost
  // entry that is not a trusted proxy itself (a proxy appends what it saw; entries further left
  // are the client's own claims), or the leftmost when all are. Without the header the
  // connection is the peer's own (an operator's "ssh -L" to the server's loopback port); the
  // proxies must therefore always set it, as the shipped nginx configuration does. A malformed
  // header gives the unspecified address: nothing in it can be believed.
  boost::asio::ip::address ClientOf(const boost::asio::ip::address& peer,
                                    std::string_view forwarded_for) const;

 private:
  struct Net {
    boost::asio::ip::address base;
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

// "https" or "http" from X-Forwarded-Proto; fallback for anything else.
std::string_view ForwardedScheme(std::string_view forwarded_proto, std::string_view fallback);

}  // namespace tunnel::server
