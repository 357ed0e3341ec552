// GET /metrics on the agents' port: the server's counters in the Prometheus text format
// (version 0.0.4), for a scraper on the same machine unless the operator opens it up.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

#include "internal/server/stats/stats.hpp"

namespace tunnel::server {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// What the page shows besides Stats.
struct MetricsGauges {
  std::uint64_t agents_connected = 0;
  std::uint64_t pairing_codes_pending = 0;
};

// The figures of this process as the kernel sees them (/proc, getrusage, getrlimit); -1 when
// unreadable.
struct ProcessFigures {
  std::int64_t resident_bytes = -1;
  std::int64_t open_fds = -1;
  std::int64_t max_fds = -1;       // the soft open-files limit
  double cpu_seconds = -1;         // user and system time
  double start_time_seconds = -1;  // Unix time the process started
};
ProcessFigures ReadProcessFigures();

std::string RenderMetrics(const Stats& stats, const MetricsGauges& gauges,
                          const ProcessFigures& process);

// Counters tell how busy the server is and which subdomains exist: by default only a scraper on
// this machine (a loopback address, IPv4-mapped or not) may read them.
bool MetricsAllowed(const boost::asio::ip::address& peer, bool remote_allowed);

}  // namespace tunnel::server
