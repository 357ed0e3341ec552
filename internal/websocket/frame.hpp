// WebSocket frame bits without I/O: header encoding and parsing, masking, and the names by which
// opcodes and close statuses appear in messages. Kept free of sockets so it can be tested and
// fuzzed on plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tunnel::websocket {

enum Opcode : std::uint8_t {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

inline bool IsControl(std::uint8_t op) {
  return (op & 0x8) != 0;
}
std::string OpcodeName(std::uint8_t op);       // "opBinary", ..., "opcode(3)"
std::string StatusName(std::uint16_t status);  // "StatusNormalClosure", ..., "StatusCode(4000)"

// Statuses a peer may put in a close frame.
bool ValidReceivedStatus(std::uint16_t status);
// Statuses we may send.
bool ValidSentStatus(std::uint16_t status);

constexpr std::size_t kMaxHeaderSize = 14;
constexpr std::size_t kMaxControlPayload = 125;

// Writes a final, masked frame header into out (at least kMaxHeaderSize bytes); returns its size.
std::size_t EncodeClientHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                               const std::uint8_t key[4]);

// XORs n bytes of src with the key into dst (dst may equal src), starting at key offset
// *offset, which is advanced. Works a word at a time.
void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
              std::size_t* offset);

struct FrameHeader {
  bool fin = false;
  bool rsv1 = false, rsv2 = false, rsv3 = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint8_t key[4] = {0, 0, 0, 0};
  std::uint64_t length = 0;  // may have its top bit set: the reader rejects that
};

// The header at the start of bytes: its size once complete, 0 while more bytes are needed.
std::size_t ParseHeader(std::span<const std::uint8_t> bytes, FrameHeader* out);

// Fills key with bytes from the secure random source; false when it failed.
bool RandomBytes(std::uint8_t* out, std::size_t n);

}  // namespace tunnel::websocket
