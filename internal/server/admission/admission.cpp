#include "internal/server/admission/admission.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/quote.hpp"

namespace tunnel::server {
namespace asio = boost::asio;

Admission::Admission(std::shared_ptr<const AdmissionLimits> limits, bool route_by_host,
                     std::shared_ptr<Stats> stats, asio::any_io_executor hub)
    : limits_(std::move(limits)),
      route_by_host_(route_by_host),
      stats_(std::move(stats)),
      fd_wake_(std::move(hub)) {}

void Admission::Start() {
  fd_limit_ = OpenFileLimit();
  fd_baseline_ = std::max(0L, OpenDescriptors());
  std::size_t heads = limits_->max_heads;
  if (heads == kAuto) {
    heads = fd_limit_ > 0
                ? std::clamp<std::size_t>(static_cast<std::size_t>(fd_limit_) / 4, 1024, 8192)
                : 8192;
  }
  heads_.SetTotalCap(heads);
  control_pending_.SetTotalCap(limits_->max_control_pending);
}

// The descriptors kept for the agents' port: at most a quarter of the limit.
long Admission::FdReserve() const {
  return std::min(static_cast<long>(limits_->fd_reserve), fd_limit_ / 4);
}

bool Admission::NearDescriptorLimit() const {
  return fd_limit_ > 0 && fd_baseline_ + sockets_.Held() + FdReserve() >= fd_limit_;
}

// The visitors' port stops taking connections while the descriptors left below the open-files
// limit are within the reserve: what is left goes to agents (re)connecting, and the visitors
// wait in the listen queue until connections end, instead of being accepted and dropped. Every
// accepted socket is counted as it is taken and given back, and the pause wakes when one comes
// back.
asio::awaitable<void> Admission::WaitForDescriptors() {
  if (fd_limit_ <= 0 || closed_ || !NearDescriptorLimit()) co_return;
  log_.Bit("fd_reserve", "Visitors' port: paused, " + std::to_string(FdReserve()) +
                             " descriptors kept for agents (open-files limit " +
                             std::to_string(fd_limit_) + ")");
  std::weak_ptr<Admission> weak = weak_from_this();
  for (;;) {
    // Arm, then look: a descriptor given back in between is seen by the look. The wake-up is
    // posted to this loop, so it finds the wait below pending.
    sockets_.OnNextRelease([weak, hub = fd_wake_.get_executor()] {
      asio::post(hub, [weak] {
        if (auto self = weak.lock()) self->fd_wake_.cancel();
      });
    });
    if (closed_ || !NearDescriptorLimit()) break;
    fd_wake_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await fd_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  sockets_.OnNextRelease(nullptr);
}

void Admission::Close() {
  closed_ = true;
  fd_wake_.cancel();
}

Refusal Admission::Refuse(const char* reason, int status, const char* phrase, std::string body,
                          const std::string& log) {
  stats_->Refused(reason);
  log_.Bit(reason, log);
  return Refusal{reason, status, phrase, std::move(body)};
}

void Admission::NoteShed(std::size_t shed, const char* reason, const char* where,
                         const std::string& addr) {
  if (shed == 0) return;
  log_.Bit(reason, std::string(where) + ": " + std::to_string(shed) +
                       " opening connection cut to make room for " + addr +
                       " (the source holding the most loses its oldest)");
}

Ticket Admission::AdmitControl(const Arrival& from, asio::any_io_executor ex,
                               std::function<void()> cut) {
  Ticket t;
  t.socket = sockets_.Take();
  t.deadline = std::chrono::steady_clock::now() + limits_->head_timeout;
  t.connection = control_per_address_.TryTake(
      from.source, from.via_proxy ? 0 : limits_->max_control_per_address);
  if (!t.connection) {
    t.refused = Refuse("control_per_address", 429, "Too Many Requests",
                       "too many connections from your address\n",
                       "Agents' port: refused " + from.source + ": " +
                           std::to_string(limits_->max_control_per_address) + " connections open");
    return t;
  }
  // Near the open-files limit, what is left is for agents: every connection that comes then
  // makes room by cutting one that has not upgraded (the oldest of the source holding most).
  std::size_t shed = 0;
  t.opening = control_pending_.Enter(from.source, 0, std::move(ex), std::move(cut), &shed,
                                     NearDescriptorLimit());
  NoteShed(shed, "control_shed", "Agents' port", from.source);
  return t;
}

Ticket Admission::AdmitVisitor(const Arrival& from, asio::any_io_executor ex,
                               std::function<void()> cut) {
  Ticket t;
  t.socket = sockets_.Take();
  t.deadline = std::chrono::steady_clock::now() + limits_->head_timeout;
  t.connection = visitors_.TryTake("", limits_->max_visitors);
  if (!t.connection) {
    t.refused = Refuse("visitors_total", 503, "Service Unavailable", "too many connections\n",
                       "Visitors' port: refused " + from.source + ": " +
                           std::to_string(limits_->max_visitors) + " visitor connections open");
    return t;
  }
  // Without routing no request head is read: the connection has no opening phase to bound.
  if (!route_by_host_) return t;
  std::size_t shed = 0;
  t.opening = heads_.Enter(from.source, from.via_proxy ? 0 : limits_->max_heads_per_address,
                           std::move(ex), std::move(cut), &shed);
  NoteShed(shed, "head_shed", "Visitors' port", from.source);
  if (!t.opening) {
    t.refused =
        Refuse("heads_per_address", 429, "Too Many Requests",
               "too many requests in progress from your address\n",
               "Visitors' port: refused " + from.source + ": " +
                   std::to_string(limits_->max_heads_per_address) + " request heads in progress");
  }
  return t;
}

AgentPlaces Admission::AdmitToAgent(const std::string& subdomain, const std::string& source) {
  AgentPlaces places;
  places.agent = visitors_per_agent_.TryTake(subdomain, limits_->max_visitors_per_agent);
  if (!places.agent) {
    places.refused =
        Refuse("visitors_per_agent", 503, "Service Unavailable",
               "too many connections to subdomain " + base::Quote(subdomain) + "\n",
               "Visitors' port: refused " + source + " for subdomain " + base::Quote(subdomain) +
                   ": " + std::to_string(limits_->max_visitors_per_agent) + " connections open");
    return places;
  }
  // The subdomain and the source together: a label holds no space, so keys cannot collide.
  places.address = visitors_per_address_per_agent_.TryTake(
      subdomain + " " + source, limits_->max_visitors_per_address_per_agent);
  if (!places.address) {
    // The agent's place goes back before the answer lingers: a flood from one address must not
    // hold the places of everyone else while it is being turned away.
    places.agent.Release();
    places.refused = Refuse(
        "visitors_per_address_per_agent", 429, "Too Many Requests",
        "too many connections from your address to subdomain " + base::Quote(subdomain) + "\n",
        "Visitors' port: refused " + source + " for subdomain " + base::Quote(subdomain) + ": " +
            std::to_string(limits_->max_visitors_per_address_per_agent) +
            " connections open from that address");
  }
  return places;
}

}  // namespace tunnel::server
