#include "internal/net/proxy_protocol.hpp"

#include <array>
#include <cstring>

namespace tunnel::net {
namespace {
constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion2 = 0x20;
constexpr std::uint8_t kCommandLocal = 0x00;
constexpr std::uint8_t kCommandProxy = 0x01;
constexpr std::uint8_t kTcp4 = 0x11;
constexpr std::uint8_t kTcp6 = 0x21;

void PutPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

template <std::size_t N>
void PutBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

std::uint16_t PortAt(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
}  // namespace

std::string ProxyV2Header(const boost::asio::ip::tcp::endpoint& client,
                          const boost::asio::ip::tcp::endpoint& local) {
  namespace ip = boost::asio::ip;
  ip::address from = client.address();
  ip::address to = local.address();
  // A dual-stack socket sees IPv4 clients as mapped addresses: written as what they are.
  auto unmap = [](ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  };
  unmap(from);
  unmap(to);
  const bool v4 = from.is_v4() && to.is_v4();
  std::string out(kSignature.begin(), kSignature.end());
  out.push_back(static_cast<char>(kVersion2 | kCommandProxy));
  out.push_back(static_cast<char>(v4 ? kTcp4 : kTcp6));
  PutPort(out, v4 ? 12 : 36);
  auto v6_of = [](const ip::address& a) {
    return a.is_v6() ? a.to_v6() : ip::make_address_v6(ip::v4_mapped, a.to_v4());
  };
  if (v4) {
    PutBytes(out, from.to_v4().to_bytes());
    PutBytes(out, to.to_v4().to_bytes());
  } else {
    PutBytes(out, v6_of(from).to_bytes());
    PutBytes(out, v6_of(to).to_bytes());
  }
  PutPort(out, client.port());
  PutPort(out, local.port());
  return out;
}

ProxyV2 ParseProxyV2(std::span<const std::uint8_t> b) {
  namespace ip = boost::asio::ip;
  ProxyV2 r;
  const std::size_t have_sig = std::min(b.size(), kSignature.size());
  if (std::memcmp(b.data(), kSignature.data(), have_sig) != 0) {
    r.status = ProxyV2::Status::kBad;
    return r;
  }
  if (b.size() < kProxyV2FixedSize) return r;
  const std::uint8_t ver_cmd = b[12];
  const std::uint8_t family = b[13];
  const std::size_t length = PortAt(b, 14);
  r.size = kProxyV2FixedSize + length;
  const std::uint8_t command = ver_cmd & 0x0F;
  if ((ver_cmd & 0xF0) != kVersion2 || (command != kCommandLocal && command != kCommandProxy) ||
      r.size > kProxyV2MaxSize) {
    r.status = ProxyV2::Status::kBad;
    return r;
  }
  if (b.size() < r.size) return r;
  if (command == kCommandLocal) {
    r.local = true;
    r.status = ProxyV2::Status::kOk;
    return r;
  }
  const auto addrs = b.subspan(kProxyV2FixedSize, length);
  if (family == kTcp4 && length >= 12) {
    ip::address_v4::bytes_type from, to;
    std::memcpy(from.data(), addrs.data(), 4);
    std::memcpy(to.data(), addrs.data() + 4, 4);
    r.client = {ip::address_v4(from), PortAt(addrs, 8)};
    r.reached = {ip::address_v4(to), PortAt(addrs, 10)};
  } else if (family == kTcp6 && length >= 36) {
    ip::address_v6::bytes_type from, to;
    std::memcpy(from.data(), addrs.data(), 16);
    std::memcpy(to.data(), addrs.data() + 16, 16);
    r.client = {ip::address_v6(from), PortAt(addrs, 32)};
    r.reached = {ip::address_v6(to), PortAt(addrs, 34)};
  } else {
    // UDP, Unix sockets, or addresses too short for their family.
    r.status = ProxyV2::Status::kBad;
    return r;
  }
  r.status = ProxyV2::Status::kOk;
  return r;
}

}  // namespace tunnel::net
