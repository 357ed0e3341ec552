// The multiplexer's wire unit: a 12-byte big-endian header, followed by Length payload bytes in
// Data frames only. Pure encoding and decoding, no I/O, so it is testable byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tunnel::multiplex {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

enum class FrameType : std::uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Stream and ping flags; they combine by bitwise or. Other bits are ignored on receipt.
inline constexpr std::uint16_t kFlagSyn = 0x0001;
inline constexpr std::uint16_t kFlagAck = 0x0002;
inline constexpr std::uint16_t kFlagFin = 0x0004;
inline constexpr std::uint16_t kFlagRst = 0x0008;

// Go Away codes, carried in the Length field.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtoErr = 1;
inline constexpr std::uint32_t kGoAwayInternalErr = 2;

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

struct Header {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

HeaderBytes Encode(const Header& h);
inline HeaderBytes Encode(FrameType type, std::uint16_t flags, std::uint32_t stream_id,
                          std::uint32_t length) {
  return Encode(Header{kProtoVersion, static_cast<std::uint8_t>(type), flags, stream_id, length});
}
Header Decode(const std::uint8_t* bytes);
inline Header Decode(const HeaderBytes& bytes) {
  return Decode(bytes.data());
}

// "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", for diagnostics.
std::string Render(const Header& h);

}  // namespace tunnel::multiplex
