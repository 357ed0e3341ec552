/*
 * Observe puts a duration in one bucket by binary search over bounds in microseconds; Read adds
 * the separate counts up into cumulative ones.
 */
#include "internal/server/stats/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace tunnel::server {

DurationHistogram::DurationHistogram(std::initializer_list<double> bounds_seconds)
    : bounds_(bounds_seconds),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_seconds.size() + 1)) {
  // Rounded because a product just below a whole number would otherwise lose a microsecond.
  for (double b : bounds_) bounds_us_.push_back(std::llround(b * 1e6));
}

void DurationHistogram::Observe(std::chrono::steady_clock::duration d) {
  const std::int64_t us =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  // "le" buckets: a value equal to a bound counts in that bound's bucket.
  const auto at = std::lower_bound(bounds_us_.begin(), bounds_us_.end(), us) - bounds_us_.begin();
  // With bounds 0.1 and 0.5, 100000 us goes to index 0 and 600000 us to index 2, the +Inf slot.
  counts_[at].fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(static_cast<std::uint64_t>(us), std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  std::uint64_t running = 0;
  // Counts 3, 2, 1 give cumulative 3, 5 and a total of 6.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    if (i < bounds_.size()) s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum_seconds = static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

}  // namespace tunnel::server
