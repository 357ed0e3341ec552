/*
 * Converts a Header to and from its wire bytes with explicit shifts, so host byte order and struct
 * padding play no part. Encode and Decode share the offsets 0, 1, 2, 4 and 8 and must change
 * together; neither rejects unknown values.
 */
#include "internal/multiplex/frame.hpp"

#include <cstdio>

namespace tunnel::multiplex {
namespace {
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow a signed
  // int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
}  // namespace

HeaderBytes Encode(const Header& h) {
  HeaderBytes b;
  b[0] = h.version;
  b[1] = h.type;
  Put16(&b[2], h.flags);
  Put32(&b[4], h.stream_id);
  Put32(&b[8], h.length);
  return b;
}

Header Decode(const std::uint8_t* p) {
  // Reads 12 bytes unchecked; the caller guarantees them.
  return Header{p[0], p[1], Get16(p + 2), Get32(p + 4), Get32(p + 8)};
}

std::string Render(const Header& h) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "Vsn:%u Type:%u Flags:%u StreamID:%u Length:%u",
                unsigned{h.version}, unsigned{h.type}, unsigned{h.flags}, h.stream_id, h.length);
  return buf;
}

}  // namespace tunnel::multiplex
