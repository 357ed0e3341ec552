#include "internal/server/inspect/store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunnel::server {

namespace {
// What a record costs besides its strings' bytes: the record, the exchange, the map and list
// entries.
constexpr std::size_t kRecordOverhead = 512;

std::size_t SizeOf(const InspectRecord& r) {
  const HttpExchange& x = *r.x;
  return kRecordOverhead + r.subdomain.size() + r.token_digest.size() + r.peer.size() +
         x.method.size() + x.target.size() + x.user_agent.size() + x.request.head.size() +
         x.request.body.size() + x.response.head.size() + x.response.body.size();
}
}  // namespace

InspectStore::InspectStore(InspectLimits limits) : limits_(limits) {}

bool InspectStore::Take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  for (int round = 0; round < 2; ++round) {
    while (held + n <= limits_.total_bytes) {
      if (held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
    }
    // Full: the oldest kept requests give way to the new.
    Dropped dropped;
    std::lock_guard lock(mu_);
    while (held_.load(std::memory_order_relaxed) + n > limits_.total_bytes) {
      if (!DropOldestLocked(nullptr, dropped)) break;
    }
    held = held_.load(std::memory_order_relaxed);
  }
  return false;
}

void InspectStore::Give(std::size_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
}

std::uint64_t InspectStore::Add(std::string subdomain, std::string token_digest, std::string peer,
                                std::unique_ptr<HttpExchange> x, std::uint64_t replay_of) {
  auto record = std::make_shared<InspectRecord>();
  record->subdomain = std::move(subdomain);
  record->token_digest = std::move(token_digest);
  record->peer = std::move(peer);
  record->replay_of = replay_of;
  record->x = std::move(x);
  record->bytes = SizeOf(*record);
  // The bodies were counted as they were kept; the rest is counted now, and the record's bytes
  // are given back when it goes.
  const std::size_t reserved = record->x->reserved;
  record->x->reserved = 0;
  record->x->budget = nullptr;
  held_.fetch_add(record->bytes - std::min(reserved, record->bytes), std::memory_order_relaxed);
  std::vector<std::shared_ptr<Waiter>> wake;
  Dropped dropped;  // declared before the lock: what goes is freed after it is let go
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = record->id = next_id_++;
    auto it = tenants_.try_emplace(record->subdomain).first;
    Tenant& tenant = it->second;
    tenant.records.push_back(record);
    tenant.bytes += record->bytes;
    order_.emplace_back(id, record->subdomain);
    ++count_;
    while (tenant.records.size() > 1 &&
           (tenant.records.size() > limits_.requests || tenant.bytes > limits_.subdomain_bytes)) {
      DropOldestLocked(&tenant, dropped);
    }
    while (held_.load(std::memory_order_relaxed) > limits_.total_bytes && count_ > 1) {
      if (!DropOldestLocked(nullptr, dropped)) break;
    }
    // Entries of records dropped by their own subdomain wait in the list; once they are as
    // many as the live ones, they go in one pass.
    if (order_.size() > 2 * count_ + 64) {
      std::erase_if(order_, [this](const auto& entry) { return LiveTenant(entry) == nullptr; });
    }
    // The new record stays (at least one is kept per subdomain), and so does its tenant.
    auto& waiters = it->second.waiters;
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (auto w = it->lock()) {
        wake.push_back(std::move(w));
        ++it;
      } else {
        it = waiters.erase(it);
      }
    }
  }
  for (const auto& w : wake) Waiter::Wake(w);
  return id;
}

InspectStore::Tenant* InspectStore::LiveTenant(const std::pair<std::uint64_t, std::string>& entry) {
  // A subdomain drops its records oldest first: of its records, those from its oldest kept on
  // are all there.
  auto it = tenants_.find(entry.second);
  if (it == tenants_.end() || it->second.records.empty() ||
      it->second.records.front()->id > entry.first) {
    return nullptr;
  }
  return &it->second;
}

bool InspectStore::DropOldestLocked(Tenant* tenant, Dropped& dropped) {
  if (tenant == nullptr) {
    // The oldest kept in total is the oldest of its subdomain: the first live entry's.
    while (!order_.empty() && (tenant = LiveTenant(order_.front())) == nullptr) order_.pop_front();
    if (tenant == nullptr) return false;
  }
  if (tenant->records.empty()) return false;
  std::shared_ptr<InspectRecord> oldest = std::move(tenant->records.front());
  tenant->records.pop_front();
  if (!order_.empty() && order_.front().first == oldest->id) order_.pop_front();
  --count_;
  tenant->bytes -= oldest->bytes;
  held_.fetch_sub(oldest->bytes, std::memory_order_relaxed);
  if (tenant->records.empty() && tenant->waiters.empty()) tenants_.erase(oldest->subdomain);
  // Freed after the lock is let go, by whoever holds the last reference.
  dropped.push_back(std::move(oldest));
  return true;
}

std::vector<std::shared_ptr<const InspectRecord>> InspectStore::List(const std::string& subdomain,
                                                                     const std::string& digest,
                                                                     std::uint64_t after) const {
  std::vector<std::shared_ptr<const InspectRecord>> out;
  std::lock_guard lock(mu_);
  auto it = tenants_.find(subdomain);
  if (it == tenants_.end()) return out;
  for (const auto& r : it->second.records) {
    if (r->id > after && r->token_digest == digest) out.push_back(r);
  }
  return out;
}

std::shared_ptr<const InspectRecord> InspectStore::Find(const std::string& subdomain,
                                                        const std::string& digest,
                                                        std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(subdomain);
  if (it == tenants_.end()) return nullptr;
  for (const auto& r : it->second.records) {
    if (r->id == id) return r->token_digest == digest ? r : nullptr;
  }
  return nullptr;
}

std::set<std::string> InspectStore::SubdomainsOf(const std::string& digest) const {
  std::set<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, tenant] : tenants_) {
    for (const auto& r : tenant.records) {
      if (r->token_digest == digest) {
        out.insert(name);
        break;
      }
    }
  }
  return out;
}

std::size_t InspectStore::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void InspectStore::Watch(const std::string& subdomain, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  tenants_[subdomain].waiters.push_back(waiter);
}

void InspectStore::Unwatch(const std::string& subdomain, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(subdomain);
  if (it == tenants_.end()) return;
  auto& waiters = it->second.waiters;
  std::erase_if(waiters, [&](const std::weak_ptr<Waiter>& w) {
    auto p = w.lock();
    return !p || p == waiter;
  });
  if (it->second.records.empty() && waiters.empty()) tenants_.erase(it);
}

void InspectStore::Waiter::Wake(const std::shared_ptr<Waiter>& w) {
  w->dirty_.store(true);
  // On the waiter's loop, where its timer is used; a cancel with nobody waiting is lost, which
  // is what the flag is for.
  boost::asio::post(w->timer_.get_executor(), [w] { w->timer_.cancel(); });
}

boost::asio::awaitable<void> InspectStore::Waiter::Wait(
    std::chrono::steady_clock::duration at_most) {
  if (dirty_.load()) co_return;
  timer_.expires_after(at_most);
  boost::system::error_code ec;
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace tunnel::server
