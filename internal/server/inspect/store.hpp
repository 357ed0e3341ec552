// The last requests of every subdomain, for the inspector: each with its heads and the first
// bytes of its bodies, in memory only. Bounded per subdomain (count and bytes) and in total
// (bytes, the bodies of requests still in flight included): the oldest go first.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/server/http/follow.hpp"

namespace tunnel::server {

struct InspectRecord {
  std::uint64_t id = 0;
  std::string subdomain;
  std::string token_digest;  // of the agent that served it: only its holder may look
  std::string peer;
  std::uint64_t replay_of = 0;  // the request this one sent again, 0 for a visitor's own
  std::unique_ptr<HttpExchange> x;
  std::size_t bytes = 0;  // what it holds, as counted against the limits
};

struct InspectLimits {
  std::size_t requests = 200;                 // per subdomain
  std::size_t subdomain_bytes = 32ull << 20;  // per subdomain
  std::size_t total_bytes = 256ull << 20;     // in total
  std::size_t body_bytes = 64 * 1024;         // kept of each body
};

class InspectStore final : public CaptureBudget {
 public:
  explicit InspectStore(InspectLimits limits);

  const InspectLimits& limits() const { return limits_; }

  // Bodies of requests in flight: they count in the total as they are kept.
  bool Take(std::size_t n) override;
  void Give(std::size_t n) override;

  // Keeps x; its id.
  std::uint64_t Add(std::string subdomain, std::string token_digest, std::string peer,
                    std::unique_ptr<HttpExchange> x, std::uint64_t replay_of = 0);
  // The requests of subdomain served with the token of digest, oldest first; after: only those
  // with a greater id.
  std::vector<std::shared_ptr<const InspectRecord>> List(const std::string& subdomain,
                                                         const std::string& digest,
                                                         std::uint64_t after = 0) const;
  std::shared_ptr<const InspectRecord> Find(const std::string& subdomain, const std::string& digest,
                                            std::uint64_t id) const;
  // The subdomains with requests kept for the token of digest.
  std::set<std::string> SubdomainsOf(const std::string& digest) const;
  std::size_t BytesHeld() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Count() const;

  // A wait for new requests of a subdomain: Arm, look, then Wait; a request added after Arm
  // ends the wait at once.
  class Waiter {
   public:
    explicit Waiter(boost::asio::any_io_executor ex) : timer_(ex) {}
    void Arm() { dirty_.store(false); }
    // Until a new request, or at most for.
    boost::asio::awaitable<void> Wait(std::chrono::steady_clock::duration for_at_most);

   private:
    friend class InspectStore;
    static void Wake(const std::shared_ptr<Waiter>& w);
    boost::asio::steady_timer timer_;
    std::atomic<bool> dirty_{false};
  };
  void Watch(const std::string& subdomain, const std::shared_ptr<Waiter>& waiter);
  void Unwatch(const std::string& subdomain, const std::shared_ptr<Waiter>& waiter);

 private:
  struct Tenant {
    std::deque<std::shared_ptr<InspectRecord>> records;
    std::size_t bytes = 0;
    std::vector<std::weak_ptr<Waiter>> waiters;
  };
  using Dropped = std::vector<std::shared_ptr<InspectRecord>>;
  // Under mu_: drops the oldest record of tenant (or of all, when tenant is null) into dropped.
  bool DropOldestLocked(Tenant* tenant, Dropped& dropped);

  const InspectLimits limits_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mu_;
  std::map<std::string, Tenant, std::less<>> tenants_;
  // Every record in the order kept (ids grow), the oldest in total first, by id and subdomain.
  // A record its own subdomain let go stays listed until it reaches the front or the list is
  // compacted: see LiveTenant.
  std::deque<std::pair<std::uint64_t, std::string>> order_;
  std::size_t count_ = 0;  // records kept
  // The tenant of entry when entry's record is still kept, else null.
  Tenant* LiveTenant(const std::pair<std::uint64_t, std::string>& entry);
  std::uint64_t next_id_ = 1;
};

}  // namespace tunnel::server
