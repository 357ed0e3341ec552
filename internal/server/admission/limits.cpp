/*
 * Hands out move-only holds on shared counts and takes them back as the holds end: units per key,
 * descriptors, and places in the opening phase. A hold shares ownership of its table's state and
 * clears that pointer on release, so releasing twice counts once. The mutexes guard the maps and
 * are dropped before a wake-up or a cut goes out. The rest rations log lines per limit, sets a
 * listener's options and reads the process's descriptor figures.
 */
#include "internal/server/admission/limits.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <vector>

namespace tunnel::server {
namespace asio = boost::asio;

void KeyedCounter::Slot::Release() {
  if (!counts_) return;
  bool emptied = false;
  {
    std::lock_guard lock(counts_->mu);
    auto& m = counts_->by_key;
    auto it = m.find(key_);
    // A key's entry goes with its last unit, so the map holds just the keys in use and a missing
    // key means zero.
    if (it != m.end() && --it->second == 0) {
      m.erase(it);
      emptied = true;
    }
  }
  // Woken after the lock is dropped, since the waiter's check in WaitUntilEmpty takes the same
  // lock.
  if (emptied) counts_->emptied.Wake();
  counts_.reset();
}

KeyedCounter::Slot KeyedCounter::TryTake(std::string_view key, std::size_t limit) {
  Slot slot;
  std::lock_guard lock(counts_->mu);
  auto& m = counts_->by_key;
  auto it = m.find(std::string(key));
  const std::size_t held = it == m.end() ? 0 : it->second;
  // Check and increment share one lock, so two threads cannot both take the last unit. With a
  // limit of 3, a key holding 2 gets its third and the next call gets an empty Slot, leaving no
  // new entry behind.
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

asio::awaitable<bool> KeyedCounter::WaitUntilEmpty(std::string key,
                                                   std::chrono::steady_clock::time_point deadline) {
  // The frame keeps its own reference, so the counts outlive the counter during the wait.
  auto counts = counts_;
  co_return co_await counts->emptied.WaitUntil(
      [&] {
        std::lock_guard lock(counts->mu);
        return counts->by_key.count(key) == 0;
      },
      deadline);
}

std::size_t KeyedCounter::Keys() const {
  std::lock_guard lock(counts_->mu);
  return counts_->by_key.size();
}

void DescriptorGauge::Hold::Release() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  // The count drops before armed is read, while a waiter arms before it reads the count: either
  // the waiter sees the lower count or this release sees it armed.
  --state->held;
  // The exchange lets a single release claim the wake-up; the others skip the mutex.
  if (!state->armed.exchange(false)) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state->mu);
    wake = std::move(state->wake);
    state->wake = nullptr;
  }
  if (wake) wake();
}

DescriptorGauge::Hold DescriptorGauge::Take() {
  Hold h;
  ++state_->held;
  h.state_ = state_;
  return h;
}

void DescriptorGauge::OnNextRelease(std::function<void()> wake) {
  {
    std::lock_guard lock(state_->mu);
    state_->wake = std::move(wake);
  }
  // Armed last, so a release that sees the flag finds the callback already stored.
  state_->armed.store(true);
}

void OpeningTable::Place::Release() {
  if (!state_) return;
  cutter_->live = false;  // a cut posted from now on finds the connection past its opening
  std::shared_ptr<State> state = std::move(state_);
  std::lock_guard lock(state->mu);
  auto it = state->by_source.find(source_);
  if (it == state->by_source.end()) return;  // shed already
  auto& q = it->second;
  auto e = std::find_if(q.begin(), q.end(), [&](const Entry& x) { return x.id == id_; });
  // The source may still have other places while this one was shed; its total was already lowered
  // then.
  if (e == q.end()) return;
  q.erase(e);
  --state->total;
  if (q.empty()) state->by_source.erase(it);
}

OpeningTable::Place OpeningTable::Enter(const std::string& source, std::size_t per_source,
                                        asio::any_io_executor ex, std::function<void()> cut,
                                        std::size_t* shed, bool make_room) {
  Place place;
  std::vector<Entry> victims;
  {
    std::lock_guard lock(state_->mu);
    auto& mine = state_->by_source[source];
    // Checked before any shedding, so a source over its own cap is refused without costing anyone
    // a place.
    if (per_source != 0 && mine.size() >= per_source) {
      if (mine.empty()) state_->by_source.erase(source);
      return place;
    }
    // With a cap of 3 and 3 places held, one is shed and the newcomer brings the total back to 3.
    // make_room asks for one victim at most, so a full table does not lose two.
    while ((total_cap_ != 0 && state_->total >= total_cap_) ||
           (make_room && victims.empty() && state_->total > 0)) {
      // The source holding the most gives up its oldest place. Only when the table is full,
      // and a scan over the sources holding places costs less than the connection that asks.
      auto heaviest = state_->by_source.end();
      for (auto it = state_->by_source.begin(); it != state_->by_source.end(); ++it) {
        if (heaviest == state_->by_source.end() || it->second.size() > heaviest->second.size()) {
          heaviest = it;
        }
      }
      victims.push_back(std::move(heaviest->second.front()));
      heaviest->second.pop_front();
      --state_->total;
      // The newcomer's source can itself be the heaviest; its entry then stays even if emptied, as
      // it gets a place just below.
      if (heaviest->second.empty() && heaviest->first != source) {
        state_->by_source.erase(heaviest);
      }
    }
    auto& q = state_->by_source[source];
    auto cutter = std::make_shared<Cutter>();
    cutter->cut = std::move(cut);
    q.push_back(Entry{state_->next_id++, ex, cutter});
    ++state_->total;
    place.state_ = state_;
    place.source_ = source;
    place.id_ = q.back().id;
    place.cutter_ = std::move(cutter);
  }
  if (shed != nullptr) *shed = victims.size();
  for (Entry& v : victims) {
    // The victim's connection lives on its own loop, where its place is released: a cut that
    // runs there while the place is still held finds the connection open, so it can never reach
    // a descriptor that was closed and reused.
    asio::post(v.ex, [c = std::move(v.cutter)] {
      // The place may have been released between the shedding and this handler; the connection has
      // then left its opening phase and is spared.
      if (!c->live) return;
      c->shed = true;
      c->cut();
    });
  }
  return place;
}

std::size_t OpeningTable::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

std::size_t OpeningTable::CountOf(const std::string& source) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_source.find(source);
  return it == state_->by_source.end() ? 0 : it->second.size();
}

void LimitLog::Bit(const std::string& reason, std::string_view message,
                   std::span<const base::LogField> fields) {
  std::lock_guard lock(mu_);
  auto it = limiters_.find(reason);
  if (it == limiters_.end()) {
    // A few lines at once, then a few a second, with the count of those left out.
    it = limiters_.emplace(reason, base::LogLimiter(label_ + reason + ": ", burst_, per_second_))
             .first;
  }
  // Logged under the lock, because threads hitting the same limit share its limiter.
  it->second.Log(message, fields);
}

void PrepareListener(asio::ip::tcp::acceptor& acceptor, bool limit_unsent) {
  const int fd = acceptor.native_handle();
  // A silent peer is probed after 60 seconds, then every 15; four unanswered probes end the
  // connection, about 120 seconds in all.
  const int on = 1, idle = 60, interval = 15, count = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  if (limit_unsent) {
    const int bytes = kVisitorUnsentBytes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
  }
}

long OpenFileLimit() {
  rlimit lim{};
  // No limit is reported as unknown too: Admission then never pauses the visitors' port.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(lim.rlim_cur);
}

long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries. A process holding 0, 1 and 2 lists a fourth for the open
    // directory, and the result is 3.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace tunnel::server
