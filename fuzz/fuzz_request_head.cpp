// Arbitrary visitor request heads, as anyone on the internet can send them: checking the head,
// finding the Host header and the subdomain it names must never crash, read out of bounds or
// hang, and the subdomain comes out in lower case, as the routing table holds names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.hpp"
#include "internal/server/http/head.hpp"
#include "internal/server/http/subdomain.hpp"

using namespace tunnel::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  HeadFields fields = ParseHead(head);
  if (fields.ok && fields.Count("host") > 1) std::abort();
  std::string host = fields.Host();
  for (const char* base : {"localhost", "tunnel.example.org"}) {
    std::string sub = SubdomainOf(host, base);
    if (sub != tunnel::base::AsciiLower(sub)) std::abort();
    (void)IsValidSubdomain(sub);
  }
  return 0;
}
