/*
 * Encodes and parses WebSocket frame headers, masks payloads and names opcodes and statuses, on
 * plain buffers with no state kept between calls. For an outgoing frame, EncodeClientHeader and
 * MaskCopy must get the same key, because the peer unmasks with the one in the header. For
 * incoming bytes, ParseHeader is repeated on a growing buffer until it returns a size, which is
 * also where the payload starts.
 */
#include "internal/websocket/frame.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace tunnel::websocket {

std::string OpcodeName(std::uint8_t op) {
  switch (op) {
    case kOpContinuation: return "opContinuation";
    case kOpText: return "opText";
    case kOpBinary: return "opBinary";
    case kOpClose: return "opClose";
    case kOpPing: return "opPing";
    case kOpPong: return "opPong";
  }
  return "opcode(" + std::to_string(op) + ")";
}

std::string StatusName(std::uint16_t status) {
  // Indexed by status - 1000, so the order matters: 1006 picks entry 6, StatusAbnormalClosure.
  static constexpr const char* kNames[] = {
      "StatusNormalClosure",      "StatusGoingAway",
      "StatusProtocolError",      "StatusUnsupportedData",
      "statusReserved",           "StatusNoStatusRcvd",
      "StatusAbnormalClosure",    "StatusInvalidFramePayloadData",
      "StatusPolicyViolation",    "StatusMessageTooBig",
      "StatusMandatoryExtension", "StatusInternalError",
      "StatusServiceRestart",     "StatusTryAgainLater",
      "StatusBadGateway",         "StatusTLSHandshake",
  };
  if (status >= 1000 && status <= 1015) return kNames[status - 1000];
  return "StatusCode(" + std::to_string(status) + ")";
}

bool ValidReceivedStatus(std::uint16_t s) {
  // The gaps refuse 1004 to 1006 and 1015 to 2999; 1005, 1006 and 1015 are reserved for local
  // reporting and may not travel in a frame.
  return (s >= 1000 && s <= 1003) || (s >= 1007 && s <= 1014) || (s >= 3000 && s <= 4999);
}

bool ValidSentStatus(std::uint16_t s) {
  if (s >= 3000 && s <= 4999) return true;
  // Yields the same set as ValidReceivedStatus, written as a range with a hole: 1003 and 1007
  // pass, 1005 does not.
  return s >= 1000 && s <= 1014 && !(s >= 1004 && s <= 1006);
}

std::size_t EncodeClientHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                               const std::uint8_t key[4]) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  // The shortest length form is chosen: 125 fits the second byte, 126 becomes FE 00 7E, and 65536
  // takes the eight-byte form, whose header fills all 14 bytes.
  if (length <= 125) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  std::memcpy(out + n, key, 4);
  return n + 4;
}

void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
              std::size_t* offset) {
  // With *offset 3 and n 10, one head byte uses key[3], eight go through the word loop, the last
  // uses key[0], and *offset ends at 1.
  std::size_t off = *offset & 3;
  *offset = (*offset + n) & 3;
  // Head: bring the key phase to zero so the word loop can use one fixed 8-byte key.
  while (n > 0 && off != 0) {
    *dst++ = *src++ ^ key[off];
    off = (off + 1) & 3;
    --n;
  }
  // The key is doubled in memory order and loaded the same way as the data, so the XOR is right on
  // either byte order.
  std::uint8_t k8[8];
  std::memcpy(k8, key, 4);
  std::memcpy(k8 + 4, key, 4);
  std::uint64_t kw;
  std::memcpy(&kw, k8, 8);
  while (n >= 32) {
    std::uint64_t w[4];
    // A block is loaded whole before it is stored, which keeps dst equal to src working; memcpy
    // also removes any alignment requirement.
    std::memcpy(w, src, 32);
    w[0] ^= kw;
    w[1] ^= kw;
    w[2] ^= kw;
    w[3] ^= kw;
    std::memcpy(dst, w, 32);
    src += 32;
    dst += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, src, 8);
    w ^= kw;
    std::memcpy(dst, &w, 8);
    src += 8;
    dst += 8;
    n -= 8;
  }
  // At most seven bytes remain, and the loops above took multiples of eight, so the key phase is
  // still zero.
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

std::size_t ParseHeader(std::span<const std::uint8_t> b, FrameHeader* h) {
  if (b.size() < 2) return 0;
  h->fin = (b[0] & 0x80) != 0;
  h->rsv1 = (b[0] & 0x40) != 0;
  h->rsv2 = (b[0] & 0x20) != 0;
  h->rsv3 = (b[0] & 0x10) != 0;
  h->opcode = b[0] & 0x0F;
  h->masked = (b[1] & 0x80) != 0;
  std::uint8_t len7 = b[1] & 0x7F;
  // A masked frame with len7 126 needs 2 + 2 + 4 = 8 bytes. Returning 0 below leaves the flags
  // already written but not length or key, so the caller must not use h yet.
  std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h->masked ? 4 : 0);
  if (b.size() < need) return 0;
  std::size_t pos = 2;
  if (len7 == 126) {
    h->length = (std::uint64_t{b[2]} << 8) | b[3];
    pos = 4;
  } else if (len7 == 127) {
    h->length = 0;
    for (int i = 0; i < 8; ++i) h->length = (h->length << 8) | b[2 + i];
    pos = 10;
  } else {
    h->length = len7;
  }
  if (h->masked) {
    std::memcpy(h->key, b.data() + pos, 4);
    pos += 4;
  }
  return pos;
}

bool RandomBytes(std::uint8_t* out, std::size_t n) {
  // RAND_bytes can report failure as 0 or -1, hence the comparison with 1; n must fit in an int.
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

}  // namespace tunnel::websocket
