#include "internal/agent/local_conn.hpp"

#include "internal/net/dial.hpp"

namespace tunnel::agent {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// System messages start with a capital ("Connection refused"); log lines read better in the
// lower-case style of the rest of the program's errors.
std::string Lower(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

asio::awaitable<std::pair<std::shared_ptr<LocalConn>, base::Error>> DialLocal(std::string addr) {
  using Result = std::pair<std::shared_ptr<LocalConn>, base::Error>;
  using Failure = net::Connected::Failure;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    co_return Result{nullptr, base::Error("dial tcp " + addr + ": missing port in address")};
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // No time limit of ours: the operating system's connect timeout applies, as for any client.
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  const std::string lookup = host.empty() ? std::string("localhost") : host;
  net::Connected c = co_await net::ResolveAndConnect(lookup, port, {});
  switch (c.failure) {
    case Failure::kNone: break;
    case Failure::kResolve:
      co_return Result{
          nullptr, base::Error("dial tcp: lookup " + host + ": " + Lower(c.ec.message()), c.ec)};
    case Failure::kConnect:
    case Failure::kTimeout:
      co_return Result{
          nullptr, base::Error("dial tcp " + addr + ": connect: " + Lower(c.ec.message()), c.ec)};
  }
  boost::system::error_code ignored;
  c.socket.set_option(tcp::no_delay(true), ignored);
  co_return Result{std::make_shared<LocalConn>(std::move(c.socket)), base::Error()};
}

}  // namespace tunnel::agent
