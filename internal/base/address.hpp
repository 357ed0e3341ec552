// Peers as limits count them. A single host is commonly given a whole IPv6 /64 and varying the
// rest costs it nothing, so an IPv6 peer counts by its /64; an IPv4-mapped IPv6 address is the
// IPv4 address it maps.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace tunnel::base {

// The address a peer counts as: IPv4 as it is, IPv4-mapped as its IPv4 address, other IPv6
// with the last 64 bits zero.
boost::asio::ip::address SourceOf(const boost::asio::ip::address& peer);

// The same as text, the key of per-address tables and log lines: "127.0.0.2",
// "2001:db8:1:2::/64"; "?" for the unspecified address.
std::string SourceKey(const boost::asio::ip::address& peer);

}  // namespace tunnel::base
