#include "internal/server/stats/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tunnel::server {

namespace {

// Every connection ends in one of these; they are listed even at zero so that a rate over
// them exists from the first scrape.
constexpr const char* kOutcomes[] = {"clean",        "reset_by_visitor",  "reset_by_agent", "idle",
                                     "send_timeout", "local_unreachable", "refused"};

std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string& out, const char* name, std::string_view labels, std::int64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ' + std::to_string(value) + '\n';
}

std::string Label(const char* key, std::string_view value) {
  return std::string(key) + "=\"" + LabelValue(value) + "\"";
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // statm: size, then resident, in pages.
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (statm >> size >> resident) f.resident_bytes = resident * sysconf(_SC_PAGESIZE);
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::int64_t n = 0;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    f.open_fds = n - 1;  // the directory being read is open too
  }
  return f;
}

std::string RenderMetrics(const Stats& stats, const MetricsGauges& gauges,
                          const ProcessFigures& process) {
  auto i = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  std::string out;
  out.reserve(2048);
  Family(out, "tunnel_agents_connected", "gauge", "Agents with a session right now.");
  Sample(out, "tunnel_agents_connected", "", i(gauges.agents_connected));
  Family(out, "tunnel_agent_sessions_total", "counter", "Agent sessions started.");
  Sample(out, "tunnel_agent_sessions_total", "", i(stats.agent_sessions_total.load()));
  Family(out, "tunnel_visitor_connections_open", "gauge", "Visitor connections open right now.");
  Sample(out, "tunnel_visitor_connections_open", "", i(stats.visitor_connections_open.load()));
  Family(out, "tunnel_visitor_connections_total", "counter",
         "Visitor connections ended, by how they ended.");
  const Stats::Counts outcomes = stats.VisitorOutcomes();
  for (const char* outcome : kOutcomes) {
    auto it = outcomes.find(std::string_view(outcome));
    Sample(out, "tunnel_visitor_connections_total", Label("outcome", outcome),
           it == outcomes.end() ? 0 : i(it->second));
  }
  for (const auto& [outcome, n] : outcomes) {
    if (std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome) == std::end(kOutcomes)) {
      Sample(out, "tunnel_visitor_connections_total", Label("outcome", outcome), i(n));
    }
  }
  Family(out, "tunnel_bytes_total", "counter", "Bytes carried between visitors and agents.");
  Sample(out, "tunnel_bytes_total", Label("direction", "to_agent"), i(stats.bytes_to_agent.load()));
  Sample(out, "tunnel_bytes_total", Label("direction", "to_visitor"),
         i(stats.bytes_to_visitor.load()));
  Family(out, "tunnel_refusals_total", "counter", "Connections and requests refused, by reason.");
  for (const auto& [reason, n] : stats.Refusals()) {
    Sample(out, "tunnel_refusals_total", Label("reason", reason), i(n));
  }
  Family(out, "tunnel_pairing_codes_pending", "gauge", "Pairing codes waiting for approval.");
  Sample(out, "tunnel_pairing_codes_pending", "", i(gauges.pairing_codes_pending));
  if (process.resident_bytes >= 0) {
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", "", process.resident_bytes);
  }
  if (process.open_fds >= 0) {
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", "", process.open_fds);
  }
  return out;
}

bool MetricsAllowed(const boost::asio::ip::address& peer, bool remote_allowed) {
  if (remote_allowed) return true;
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()).is_loopback();
  }
  return peer.is_loopback();
}

}  // namespace tunnel::server
