// Admission: what an accepted connection may hold (limits.hpp), the answers of those turned
// away, and the descriptor reserve that keeps the agents' port usable under a visitor flood.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/quote.hpp"
#include "internal/server/serve.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

// The descriptors kept for the agents' port: at most a quarter of the limit.
long Server::FdReserve() const {
  return std::min(static_cast<long>(opts_.fd_reserve), fd_limit_ / 4);
}

bool Server::NearDescriptorLimit() const {
  return fd_limit_ > 0 && fd_baseline_ + sockets_.Held() + FdReserve() >= fd_limit_;
}

// The visitors' port stops taking connections while the descriptors left below the open-files
// limit are within the reserve: what is left goes to agents (re)connecting, and the visitors
// wait in the listen queue until connections end, instead of being accepted and dropped. Every
// accepted socket is counted as it is taken and given back, and the pause wakes when one comes
// back.
asio::awaitable<void> Server::WaitForDescriptors() {
  if (fd_limit_ <= 0) co_return;
  auto near_limit = [&] { return NearDescriptorLimit(); };
  if (!near_limit()) co_return;
  limit_log_.Bit("fd_reserve", "Visitors' port: paused, " + std::to_string(FdReserve()) +
                                   " descriptors kept for agents (open-files limit " +
                                   std::to_string(fd_limit_) + ")");
  std::weak_ptr<Server> weak = weak_from_this();
  for (;;) {
    // Arm, then look: a descriptor given back in between is seen by the look. The wake-up is
    // posted to this loop, so it finds the wait below pending.
    sockets_.OnNextRelease([weak, hub = hub_] {
      asio::post(hub, [weak] {
        if (auto self = weak.lock()) self->fd_wake_.cancel();
      });
    });
    if (!public_acceptor_.is_open() || !near_limit()) break;
    fd_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await fd_wake_.async_wait(kUse);
  }
  sockets_.OnNextRelease(nullptr);
}

Admission Server::Admit(tcp::socket& socket, bool control) {
  Admission a;
  a.socket = sockets_.Take();
  a.deadline = std::chrono::steady_clock::now() + opts_.head_timeout;
  const std::string addr = SourceKeyOf(socket);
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
  // Cutting a connection in its opening phase: its pending read (or handshake) ends at once. The
  // descriptor is still the connection's (see OpeningTable::Enter).
  const int fd = socket.native_handle();
  auto cut = [fd] { ::shutdown(fd, SHUT_RDWR); };
  auto note_shed = [&](std::size_t shed, const char* reason, const char* where) {
    if (shed == 0) return;
    limit_log_.Bit(reason, std::string(where) + ": " + std::to_string(shed) +
                               " opening connection cut to make room for " + addr +
                               " (the source holding the most loses its oldest)");
  };
  if (control) {
    a.connection = control_per_address_.TryTake(addr, proxy ? 0 : opts_.max_control_per_address);
    if (!a.connection) {
      refuse("control_per_address", 429, "Too Many Requests",
             "too many connections from your address\n",
             "Agents' port: refused " + addr + ": " +
                 std::to_string(opts_.max_control_per_address) + " connections open");
      return a;
    }
    // Near the open-files limit, what is left is for agents: every connection that comes then
    // makes room by cutting one that has not upgraded (the oldest of the source holding most).
    std::size_t shed = 0;
    a.opening =
        control_pending_.Enter(addr, 0, socket.get_executor(), cut, &shed, NearDescriptorLimit());
    note_shed(shed, "control_shed", "Agents' port");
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
  std::size_t shed = 0;
  a.opening = heads_.Enter(addr, proxy ? 0 : opts_.max_heads_per_address, socket.get_executor(),
                           cut, &shed);
  note_shed(shed, "head_shed", "Visitors' port");
  if (!a.opening) {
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
asio::awaitable<AgentPlaces> Server::AdmitToAgent(Stream& stream, const Agent& agent,
                                                  const std::string& source) {
  AgentPlaces slots;
  slots.agent = visitors_per_agent_.TryTake(agent.subdomain, opts_.max_visitors_per_agent);
  if (!slots.agent) {
    slots.refusal = "visitors_per_agent";
    stats_.Refused("visitors_per_agent");
    limit_log_.Bit("visitors_per_agent", "Visitors' port: refused " + source + " for subdomain " +
                                             base::Quote(agent.subdomain) + ": " +
                                             std::to_string(opts_.max_visitors_per_agent) +
                                             " connections open");
    if (opts_.route_by_host) {
      co_await Reply(stream, 503, "Service Unavailable",
                     "too many connections to subdomain " + base::Quote(agent.subdomain) + "\n");
    }
    co_return slots;
  }
  // The subdomain and the source together: a label holds no space, so keys cannot collide.
  slots.address = visitors_per_address_per_agent_.TryTake(agent.subdomain + " " + source,
                                                          opts_.max_visitors_per_address_per_agent);
  if (!slots.address) {
    // The agent's place goes back before the answer lingers: a flood from one address must not
    // hold the places of everyone else while it is being turned away.
    slots.agent.Release();
    slots.refusal = "visitors_per_address_per_agent";
    stats_.Refused("visitors_per_address_per_agent");
    limit_log_.Bit("visitors_per_address_per_agent",
                   "Visitors' port: refused " + source + " for subdomain " +
                       base::Quote(agent.subdomain) + ": " +
                       std::to_string(opts_.max_visitors_per_address_per_agent) +
                       " connections open from that address");
    if (opts_.route_by_host) {
      co_await Reply(stream, 429, "Too Many Requests",
                     "too many connections from your address to subdomain " +
                         base::Quote(agent.subdomain) + "\n");
    }
  }
  co_return slots;
}

template asio::awaitable<AgentPlaces> Server::AdmitToAgent(tcp::socket&, const Agent&,
                                                           const std::string&);
template asio::awaitable<AgentPlaces> Server::AdmitToAgent(TlsSocket&, const Agent&,
                                                           const std::string&);

}  // namespace tunnel::server
