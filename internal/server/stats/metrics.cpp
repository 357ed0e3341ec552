/*
 * Builds the text of the metrics page and decides which peer address may read it.
 * ReadProcessFigures fills a struct from /proc and system calls, and a figure it can't get stays
 * at -1. RenderMetrics takes that struct, the gauges and the live Stats and appends family after
 * family to one string: Family writes the header lines, then Sample or Histogram the series under
 * them. Counters are loaded one by one while the server goes on counting, so figures on one page
 * may differ by a moment. The only state kept between calls is the process's start time.
 */
#include "internal/server/stats/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace tunnel::server {

namespace {

// Every connection ends in one of these; they are listed even at zero so that a rate over
// them exists from the first scrape.
constexpr const char* kOutcomes[] = {"clean",        "reset_by_visitor",  "reset_by_agent", "idle",
                                     "send_timeout", "local_unreachable", "refused"};

// Escapes the three characters that would end or garble a quoted label value: we"ird becomes
// we\"ird, and a line break becomes a backslash and an n, so a sample stays on one line.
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

// Call it once per family, before the family's samples. The help text goes in unescaped, so it
// must hold no backslash or line break.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The shortest text that reads back as v: 0.005, 1, 3600, 1765000000.42.
std::string Float(double v) {
  // The shortest form of a double takes at most 24 characters, so the conversion can't run out of
  // room and r.ec needs no check.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// labels must come ready made, as Label builds them; when empty, the braces are left out too. A
// full line reads: tunnel_bytes_total{direction="to_agent"} 42
void Sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void Sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value) {
  Sample(out, name, labels, std::to_string(value));
}

void Sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  Sample(out, name, labels, Float(value));
}

std::string Label(const char* key, std::string_view value) {
  return std::string(key) + "=\"" + LabelValue(value) + "\"";
}

// Prints h.cumulative as it stands, so each entry must already count everything up to its bound.
// Lasting 0.003, 0.2 and 7000 seconds, three connections give 1 at le="0.005", 2 at le="0.25",
// still 2 at le="3600" and 3 at +Inf.
void Histogram(std::string& out, const char* name, const char* help,
               const DurationHistogram::Snapshot& h) {
  Family(out, name, "histogram", help);
  const std::string base = name;
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    Sample(out, base + "_bucket", Label("le", Float(h.bounds[i])),
           static_cast<std::int64_t>(h.cumulative[i]));
  }
  // The +Inf bucket and _count must be equal in this format, so both print h.count.
  Sample(out, base + "_bucket", Label("le", "+Inf"), static_cast<std::int64_t>(h.count));
  Sample(out, base + "_sum", "", h.sum_seconds);
  Sample(out, base + "_count", "", static_cast<std::int64_t>(h.count));
}

// The process's start as Unix time: its start in clock ticks after boot (/proc/self/stat,
// field 22) plus the boot time (/proc/stat, btime). It never changes, so it is read once.
double StartTimeSeconds() {
  // The lambda runs on the first call only; a -1 from a failed read is kept for good as well.
  static const double kStart = [] {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The command name (field 2) is in parentheses and may hold spaces and parentheses itself.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first word after the parenthesis is field 3, so after 20 reads field holds number 22.
    for (int n = 3; n <= 22; ++n) {
      if (!(fields >> field)) return -1.0;
    }
    // from_chars leaves ticks untouched when it finds no number, so -1 still means failure below.
    long long ticks = -1;
    std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ticks < 0) return -1.0;
    std::ifstream proc_stat("/proc/stat");
    std::string key;
    long long boot = -1;
    while (proc_stat >> key) {
      if (key == "btime") {
        proc_stat >> boot;
        break;
      }
      // Drops the rest of the line, so that key is always the first word of a line.
      proc_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (boot < 0 || hz <= 0) return -1.0;
    // With boot at 1765000000, 4250 ticks and 100 ticks a second, the start is 1765000042.5.
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
  }();
  return kStart;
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
      // Skips the entries "." and ".."; the others are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    f.open_fds = n - 1;  // the directory being read is open too
  }
  rlimit files{};
  // With no limit set, max_fds stays -1 and the page leaves the family out.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<std::int64_t>(files.rlim_cur);
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Added up in microseconds, so the page shows 0.066434 rather than 0.06643399999999999.
    auto micros = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
    f.cpu_seconds = static_cast<double>(micros(usage.ru_utime) + micros(usage.ru_stime)) / 1e6;
  }
  f.start_time_seconds = StartTimeSeconds();
  return f;
}

std::string RenderMetrics(const Stats& stats, const MetricsGauges& gauges,
                          const ProcessFigures& process) {
  // Sample has no overload for uint64_t, and a call with one would be ambiguous between int64_t
  // and double.
  auto i = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  std::string out;
  out.reserve(2048);
  Family(out, "tunnel_build_info", "gauge", "The server's version; the value is always 1.");
  Sample(out, "tunnel_build_info", Label("version", TUNNEL_VERSION), std::int64_t{1});
  Family(out, "tunnel_agents_connected", "gauge", "Agents with a session right now.");
  Sample(out, "tunnel_agents_connected", "", i(gauges.agents_connected));
  Family(out, "tunnel_agent_sessions_total", "counter", "Agent sessions started.");
  Sample(out, "tunnel_agent_sessions_total", "", i(stats.agent_sessions_total.load()));
  Family(out, "tunnel_visitor_connections_open", "gauge", "Visitor connections open right now.");
  Sample(out, "tunnel_visitor_connections_open", "", i(stats.visitor_connections_open.load()));
  Family(out, "tunnel_visitor_connections_total", "counter",
         "Visitor connections ended, by how they ended.");
  // A copy made under the lock of Stats, so both loops below see the same outcomes without holding
  // up connections that end meanwhile.
  const Stats::Counts outcomes = stats.VisitorOutcomes();
  for (const char* outcome : kOutcomes) {
    auto it = outcomes.find(std::string_view(outcome));
    Sample(out, "tunnel_visitor_connections_total", Label("outcome", outcome),
           it == outcomes.end() ? 0 : i(it->second));
  }
  // Outcomes outside the fixed list follow here; those in it are skipped, since a series may
  // appear only once on a page.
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
  // Reasons have no fixed list: a series appears with its first refusal, and until then the family
  // is just its header.
  for (const auto& [reason, n] : stats.Refusals()) {
    Sample(out, "tunnel_refusals_total", Label("reason", reason), i(n));
  }
  Histogram(out, "tunnel_visitor_connection_duration_seconds",
            "How long visitor connections lasted, from accept to end.",
            stats.visitor_durations.Read());
  Family(out, "tunnel_pairing_codes_pending", "gauge", "Pairing codes waiting for approval.");
  Sample(out, "tunnel_pairing_codes_pending", "", i(gauges.pairing_codes_pending));
  // Below zero means unreadable, here and for the four figures after it: header and sample are
  // both left out, while a real 0 is shown.
  if (process.resident_bytes >= 0) {
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", "", process.resident_bytes);
  }
  if (process.open_fds >= 0) {
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", "", process.open_fds);
  }
  if (process.max_fds >= 0) {
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    Sample(out, "process_max_fds", "", process.max_fds);
  }
  if (process.cpu_seconds >= 0) {
    Family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    Sample(out, "process_cpu_seconds_total", "", process.cpu_seconds);
  }
  if (process.start_time_seconds >= 0) {
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", "", process.start_time_seconds);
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
