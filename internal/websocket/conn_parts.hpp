// What the connection's two files (conn.cpp: reading and control frames; conn_write.cpp: writing
// and closing) share besides the class itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tunnel::websocket::conn_parts {

// The longest close reason that fits a control frame's 125 bytes after the status code.
inline constexpr std::size_t kMaxCloseReason = 123;

// Sets a flag for the length of a scope.
class Busy {
 public:
  explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
  ~Busy() { flag_ = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  bool& flag_;
};

inline std::vector<std::uint8_t> ClosePayload(std::uint16_t status, std::string_view reason) {
  // Sized once and filled in place: growing a two-byte vector made g++ 12 warn about a copy
  // out of bounds that cannot happen.
  std::vector<std::uint8_t> p(2 + reason.size());
  p[0] = static_cast<std::uint8_t>(status >> 8);
  p[1] = static_cast<std::uint8_t>(status);
  std::copy(reason.begin(), reason.end(), p.begin() + 2);
  return p;
}

}  // namespace tunnel::websocket::conn_parts
