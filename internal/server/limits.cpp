/*
 * Counts units per string key under a mutex, rate-limits log lines per reason, and asks the system
 * about sockets and descriptors. TryTake hands out a Slot that shares ownership of the counts, and
 * Release gives that unit back through the same shared map. A key has a map entry only while it
 * holds units, so the map's size is the number of active keys.
 */
#include "internal/server/limits.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>

namespace tunnel::server {
namespace asio = boost::asio;

std::string AddressOf(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

void KeyedCounter::Slot::Release() {
  if (!counts_) return;
  {
    std::lock_guard lock(counts_->mu);
    auto& m = counts_->by_key;
    auto it = m.find(key_);
    if (it != m.end() && --it->second == 0) m.erase(it);
  }
  // Reset only after the lock's scope ends: this may be the last reference, and the mutex lives
  // inside Counts. It also makes a second Release a no-op.
  counts_.reset();
}

KeyedCounter::Slot KeyedCounter::TryTake(std::string_view key, std::size_t limit) {
  Slot slot;
  std::lock_guard lock(counts_->mu);
  auto& m = counts_->by_key;
  auto it = m.find(std::string(key));
  const std::size_t held = it == m.end() ? 0 : it->second;
  // Checked and incremented under one lock, so concurrent callers cannot pass limit: with 3,
  // holders of 0, 1 and 2 succeed and the next gets an empty Slot, adding no entry.
  if (limit != 0 && held >= limit) return slot;
  if (it == m.end()) it = m.emplace(std::string(key), 0).first;
  ++it->second;
  slot.counts_ = counts_;
  slot.key_ = it->first;
  return slot;
}

std::size_t KeyedCounter::Count(std::string_view key) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->by_key.find(std::string(key));
  return it == counts_->by_key.end() ? 0 : it->second;
}

std::size_t KeyedCounter::Keys() const {
  std::lock_guard lock(counts_->mu);
  return counts_->by_key.size();
}

void LimitLog::Bit(const std::string& reason, std::string_view message) {
  std::lock_guard lock(mu_);
  // Limiters are never erased, so each distinct reason costs memory for the life of the LimitLog.
  auto it = limiters_.find(reason);
  if (it == limiters_.end()) {
    // A few lines at once, then at most one a second, with the count of those left out.
    it = limiters_.emplace(reason, base::LogLimiter("Limit " + reason + ": ", 3, 1)).first;
  }
  it->second.Log(message);
}

void SetKeepAlive(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  // A silent peer is given up after about 60 + 4 * 15 = 120 seconds.
  const int idle = 60, interval = 15, count = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

long OpenFileLimit() {
  rlimit lim{};
  // An unlimited soft limit also yields -1, so callers cannot tell it from a failed call.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(lim.rlim_cur);
}

long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", leaving one entry per descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace tunnel::server
