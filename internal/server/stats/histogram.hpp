// A Prometheus histogram of durations with fixed buckets, cheap enough to be fed at the end of
// every visitor connection from any thread: one relaxed atomic add for the bucket and one for
// the sum, no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tunnel::server {

class DurationHistogram {
 public:
  // Upper bounds in seconds, ascending; an observation above the last counts in +Inf only.
  explicit DurationHistogram(std::initializer_list<double> bounds_seconds);

  void Observe(std::chrono::steady_clock::duration d);

  // What a scrape shows: per bound the observations at or below it (cumulative), the total
  // (the +Inf bucket, so that it always equals the count), and the sum of every observation.
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> bounds_us_;
  // One per bound, and the last for +Inf: observations that fell in that bucket alone.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_us_{0};
};

}  // namespace tunnel::server
