// Admission: what an accepted connection may hold (limits.hpp), the answers of those turned
// away, and the descriptor reserve that keeps the agents' port usable under a visitor flood.
#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/quote.hpp"
#include "internal/server/serve.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

// The visitors' port stops taking connections while the descriptors left below the open-files
// limit are within the reserve: what is left goes to agents (re)connecting, and the visitors
// wait in the listen queue until connections end, instead of being accepted and dropped.
asio::awaitable<void> Server::WaitForDescriptors() {
  if (fd_limit_ <= 0) co_return;
  const long reserve = std::min(static_cast<long>(opts_.fd_reserve), fd_limit_ / 4);
  auto near_limit = [&] {
    const long held = fd_baseline_ + static_cast<long>(sockets_.Count(""));
    if (held + reserve < fd_limit_) return false;
    // The estimate says so; the descriptors actually open decide.
    const long open = OpenDescriptors();
    return open < 0 || open + reserve >= fd_limit_;
  };
  if (!near_limit()) co_return;
  limit_log_.Bit("fd_reserve", "Visitors' port: paused, " + std::to_string(reserve) +
                                   " descriptors kept for agents (open-files limit " +
                                   std::to_string(fd_limit_) + ")");
  asio::steady_timer pause(hub_);
  while (public_acceptor_.is_open() && near_limit()) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(kUse);
  }
}

Admission Server::Admit(tcp::socket& socket, bool control) {
  Admission a;
  a.socket = sockets_.TryTake("", 0);
  const std::string addr = AddressOf(socket);
  // The operator's proxy carries many clients: its connections count against the totals only.
  boost::system::error_code pec;
  const bool proxy = !opts_.trusted_proxies.Empty() &&
                     opts_.trusted_proxies.Contains(socket.remote_endpoint(pec).address());
  auto refuse = [&](const char* reason, int status, const char* phrase, std::string body,
                    std::string log) {
    a.status = status;
    a.refusal = reason;
    a.reason_phrase = phrase;
    a.body = std::move(body);
    stats_.Refused(reason);
    limit_log_.Bit(reason, log);
  };
  if (control) {
    a.connection = control_per_address_.TryTake(addr, proxy ? 0 : opts_.max_control_per_address);
    if (!a.connection) {
      refuse("control_per_address", 429, "Too Many Requests",
             "too many connections from your address\n",
             "Agents' port: refused " + addr + ": " +
                 std::to_string(opts_.max_control_per_address) + " connections open");
    }
    return a;
  }
  a.connection = visitors_.TryTake("", opts_.max_visitors);
  if (!a.connection) {
    refuse("visitors_total", 503, "Service Unavailable", "too many connections\n",
           "Visitors' port: refused " + addr + ": " + std::to_string(opts_.max_visitors) +
               " visitor connections open");
    return a;
  }
  if (!opts_.route_by_host) return a;
  a.head_total = heads_.TryTake("", opts_.max_heads);
  if (!a.head_total) {
    refuse("heads_total", 503, "Service Unavailable", "too many requests in progress\n",
           "Visitors' port: refused " + addr + ": " + std::to_string(opts_.max_heads) +
               " request heads in progress");
    return a;
  }
  a.head = heads_per_address_.TryTake(addr, proxy ? 0 : opts_.max_heads_per_address);
  if (!a.head) {
    refuse("heads_per_address", 429, "Too Many Requests",
           "too many requests in progress from your address\n",
           "Visitors' port: refused " + addr + ": " + std::to_string(opts_.max_heads_per_address) +
               " request heads in progress");
  }
  return a;
}

template <class Stream>
asio::awaitable<bool> Server::RefuseIfNeeded(Stream& stream, Admission& admission) {
  if (!admission.Refused()) co_return false;
  // When every visitor slot is taken the answer goes out at once; other refusals read what
  // the client already sent for a moment, so the answer is not lost to a reset.
  const bool linger = admission.status != 503;
  admission.ReleaseHead();
  co_await Reply(stream, admission.status, admission.reason_phrase, admission.body, linger);
  co_return true;
}

template asio::awaitable<bool> Server::RefuseIfNeeded(tcp::socket&, Admission&);
template asio::awaitable<bool> Server::RefuseIfNeeded(TlsSocket&, Admission&);

template <class Stream>
asio::awaitable<KeyedCounter::Slot> Server::AdmitToAgent(Stream& stream, const Agent& agent) {
  KeyedCounter::Slot slot =
      visitors_per_agent_.TryTake(agent.subdomain, opts_.max_visitors_per_agent);
  if (slot) co_return slot;
  stats_.Refused("visitors_per_agent");
  limit_log_.Bit("visitors_per_agent", "Visitors' port: refused " + AddressOf(Lowest(stream)) +
                                           " for subdomain " + base::Quote(agent.subdomain) + ": " +
                                           std::to_string(opts_.max_visitors_per_agent) +
                                           " connections open");
  if (opts_.route_by_host) {
    co_await Reply(stream, 503, "Service Unavailable",
                   "too many connections to subdomain " + base::Quote(agent.subdomain) + "\n");
  }
  co_return slot;
}

template asio::awaitable<KeyedCounter::Slot> Server::AdmitToAgent(tcp::socket&, const Agent&);
template asio::awaitable<KeyedCounter::Slot> Server::AdmitToAgent(TlsSocket&, const Agent&);

}  // namespace tunnel::server
