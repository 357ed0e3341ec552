// Arbitrary bytes both ways of a visitor connection, as a visitor and a local service can send
// them: following them as HTTP must never crash, read out of bounds, hang or keep more than its
// bounds, whatever the split of the bytes into reads and writes. Each input is a list of pieces:
// a byte whose low bit says which side sends and whose other bits give the piece's length,
// followed by that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "internal/server/http/follow.hpp"

using namespace tunnel::server;

namespace {
class Budget final : public CaptureBudget {
 public:
  bool Take(std::size_t n) override {
    if (held + n > 4096) return false;
    held += n;
    return true;
  }
  void Give(std::size_t n) override {
    if (n > held) std::abort();
    held -= n;
  }
  std::size_t held = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Budget budget;
  {
    std::size_t handed = 0;
    HttpFollower follower({.capture = 256, .budget = &budget, .free_capture = 300, .max_pipelined = 4},
                          [&](std::unique_ptr<HttpExchange> x) {
                            ++handed;
                            if (x->request.body.size() > 256 || x->response.body.size() > 256) {
                              std::abort();
                            }
                          });
    std::size_t i = 0;
    while (i < size) {
      const bool client = (data[i] & 1) == 0;
      const std::size_t n = std::min<std::size_t>(data[i] >> 1, size - i - 1);
      const std::span<const std::uint8_t> piece(data + i + 1, n);
      client ? follower.FromClient(piece) : follower.FromServer(piece);
      i += 1 + n;
    }
    follower.End(size % 2 == 0);
    if (follower.Following()) std::abort();
  }
  // Everything kept was given back with the exchanges.
  if (budget.held != 0) std::abort();
  return 0;
}
