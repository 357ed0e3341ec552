// The soak run: the built agent and server with a link-impairment relay between them, mixed
// visitor traffic through the tunnel for a bounded time, a fault injected every few minutes, and
// the agent's memory, descriptors, threads and CPU sampled every second. Writes a report in
// Markdown with one row per fault and the resource figures, and exits non-zero when a fault was
// not survived or a resource grew.
//
//   soak --agent BIN --server BIN [--minutes 30] [--out RELIABILITY.md] [--commit ID]
#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak/local_site.hpp"
#include "soak/traffic.hpp"
#include "tests/support/link_proxy.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tunnel;
using Clock = std::chrono::steady_clock;
using testsupport::LinkProxy;
using testsupport::Process;
using Dir = LinkProxy::Dir;

constexpr char kToken[] = "soak-token";
constexpr char kSubdomain[] = "soak";

// One reading of a process from /proc. cpu_s is the total since that process started, so CPU use
// over a span is the difference of two samples.
struct Sample {
  double t = 0;  // seconds since start
  long rss_kib = 0;
  int fds = 0;
  int threads = 0;
  double cpu_s = 0;
};

// When the process is gone the files do not open and the figures stay at 0.
Sample Read(int pid, double t) {
  Sample s;
  s.t = t;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is followed by a unit; std::stol skips the blanks before the number and stops
    // after it.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      // Leaves out "." and ".."; each other entry is one open descriptor.
      if (e->d_name[0] != '.') ++s.fds;
    }
    closedir(d);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Skipping it and the blank after it lands on field 3.
  if (auto close = all.rfind(')'); close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks; with 100 ticks a second, 250 ticks
    // make 2.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return s;
}

// Run over a process's whole stderr so far: a count above an earlier one means a new line has
// appeared since.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::uint16_t PortFromLog(const std::string& log, const std::string& what) {
  std::smatch m;
  std::regex re(what + " listening on [0-9.]+:([0-9]+)");
  if (!std::regex_search(log, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// A running server and the ports it chose. control at 0 stands for a failed start, and proc may
// then be null.
struct Server {
  std::unique_ptr<Process> proc;
  std::uint16_t control = 0;
  std::uint16_t visitors = 0;
};

// Both listeners ask for port 0, so the real ports have to be read back from the log. The Agents
// line must be out by the time the Visitors line shows, or control stays 0 and the caller takes
// the start as failed.
Server StartServer(const std::string& bin, const std::string& tokens) {
  Server s;
  s.proc = Process::Start(
      // No access log: the harness keeps the server's output, a line per request would pile up.
      // Every visitor comes from 127.0.0.1: no share per address.
      {bin, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-tokens-file", tokens,
       "-access-log", "false", "-max-visitors-per-address-per-agent", "0"});
  if (!s.proc || !s.proc->WaitForStderr("Visitors: listening", 10s)) return {};
  s.control = PortFromLog(s.proc->Stderr(), "Agents:");
  s.visitors = PortFromLog(s.proc->Stderr(), "Visitors:");
  return s;
}

// The result of one fault, a line of the report. pass starts as false, so a scenario has to set
// it; detect and recover stay "-" where a scenario does not measure them.
struct Row {
  std::string name;
  bool pass = false;
  std::string detect = "-";
  std::string recover = "-";
  tunnel::soak::TrafficCounts traffic;
  std::string note;
};

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{
      {"--minutes", "30"}, {"--out", "RELIABILITY.md"}, {"--commit", "unknown"}};
  // Arguments are taken in pairs of name and value, overriding the defaults; a last name without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (args["--agent"].empty() || args["--server"].empty()) {
    std::cerr << "usage: soak --agent BIN --server BIN [--minutes N] [--out FILE] [--commit ID]\n";
    return 2;
  }
  const double minutes = std::stod(args["--minutes"]);
  // Going through double allows fractions: 0.5 minutes is a run of 30 s.
  const auto total =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto start = Clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto log = [&](const std::string& line) {
    std::fprintf(stderr, "[soak %7.1f s] %s\n", since_start(), line.c_str());
  };

  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/tunnel-soak-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string tokens = std::string(dir) + "/tokens";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server reads it.
  std::ofstream(tokens) << kToken << "\n";

  // The order of starting matters: the relay needs the server's control port, and the agent needs
  // the ports of both the relay and the site.
  soak::LocalSite site;
  Server server = StartServer(args["--server"], tokens);
  if (server.control == 0) {
    log("server did not start");
    return 1;
  }
  LinkProxy link("127.0.0.1", server.control);
  std::atomic<std::uint16_t> public_port{server.visitors};
  auto agent = Process::Start(
      {args["--agent"], "-server", "http://127.0.0.1:" + std::to_string(link.port()), "-local",
       "127.0.0.1:" + std::to_string(site.port()), "-subdomain", kSubdomain, "-token", kToken});
  if (!agent || !agent->WaitForStderr("Tunnel established!", 30s)) {
    log("agent did not connect");
    return 1;
  }
  const int agent_pid = agent->pid();

  std::mutex samples_mu;
  std::vector<Sample> samples;
  std::atomic<bool> sampling{true};
  // From here to sampler.join() main must not return: destroying a thread that is still joinable
  // ends the program through std::terminate.
  std::thread sampler([&] {
    while (sampling) {
      // Read outside the lock, which covers only the push. The figures at the end use samples
      // without the lock, which is fine only because the sampler has been joined by then.
      Sample s = Read(agent_pid, since_start());
      {
        std::lock_guard lock(samples_mu);
        samples.push_back(s);
      }
      std::this_thread::sleep_for(1s);
    }
  });

  soak::Traffic traffic(kSubdomain, public_port);
  traffic.Start(soak::Traffic::Kind::kKeepAlive, 4);
  traffic.Start(soak::Traffic::Kind::kNewConnection, 2);
  traffic.Start(soak::Traffic::Kind::kWebSocket, 2);
  traffic.Start(soak::Traffic::Kind::kBulk, 1);
  traffic.Start(soak::Traffic::Kind::kSlowReader, 1);

  // Waits until a probe request gets through, up to limit; seconds taken, or -1.
  auto recovered_within = [&](std::chrono::seconds limit) -> double {
    auto from = Clock::now();
    while (Clock::now() - from < limit) {
      // The limit is checked between probes, so one begun just before it still counts and the time
      // returned may exceed the limit a little.
      if (traffic.Probe(2000)) return std::chrono::duration<double>(Clock::now() - from).count();
      std::this_thread::sleep_for(250ms);
    }
    return -1;
  };
  // Waits for the agent to log that its session ended (its error line), up to limit.
  auto detected_within = [&](int errors_before, std::chrono::seconds limit) -> double {
    auto from = Clock::now();
    while (Clock::now() - from < limit) {
      // errors_before has to be counted before the fault is injected; otherwise an error logged at
      // once would be part of it and the wait would run to its limit.
      if (Count(agent->Stderr(), "Agent error: ") > errors_before) {
        return std::chrono::duration<double>(Clock::now() - from).count();
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  };

  // A thirtieth of the run, held between 5 s and 60 s: 30 minutes give 60 s, 6 minutes give 12 s,
  // 1 minute gives 5 s.
  const auto kHold = std::chrono::duration_cast<std::chrono::seconds>(
      std::min<Clock::duration>(60s, std::max<Clock::duration>(5s, total / 30)));
  // A slow link for a while: requests must still go through, and the keepalive must not fire.
  auto impaired = [&](Row& r, std::chrono::milliseconds one_way, int probe_ms) {
    int keepalive_before = Count(agent->Stderr(), "keepalive");
    // Both directions get the delay, so 10 ms one way makes the 20 ms round trip of the scenario's
    // name.
    for (Dir d : {Dir::kUp, Dir::kDown}) {
      link.SetDelay(d, one_way);
      link.SetRate(d, 1250000);  // 10 Mbit/s
    }
    std::this_thread::sleep_for(kHold);
    // The probe must come before the link is restored below, or it would only show that a healthy
    // link works.
    bool through = traffic.Probe(probe_ms);
    for (Dir d : {Dir::kUp, Dir::kDown}) {
      link.SetDelay(d, 0ms);
      link.SetRate(d, 0);
    }
    // Any new mention of "keepalive" in the agent's log during the hold fails the row, even when
    // the probe got through.
    r.pass = through && Count(agent->Stderr(), "keepalive") == keepalive_before;
    r.note = through ? "requests served during the impairment" : "probe failed under impairment";
  };
  using Scenario = std::function<void(Row&)>;
  // Run in this order and started over while time remains. Each one has to leave link and server
  // working, because the next starts from there after a short pause. The lambdas capture by
  // reference and use main's locals.
  std::vector<std::pair<std::string, Scenario>> scenarios = {
      {"20 ms RTT, 10 Mbit/s", [&](Row& r) { impaired(r, 10ms, 5000); }},
      {"200 ms RTT, 10 Mbit/s", [&](Row& r) { impaired(r, 100ms, 10000); }},
      {"blackhole 60 s",
       [&](Row& r) {
         int errors = Count(agent->Stderr(), "Agent error: ");
         link.SetBlackhole(true);
         double detect = detected_within(errors, 60s);
         // Fills the fault up to about 60 s: a detection after 22.7 s is cut to 22 and leaves 38 s
         // to sleep.
         std::this_thread::sleep_for(
             std::max(0s, 60s - std::chrono::seconds(static_cast<int>(std::max(0.0, detect)))));
         link.SetBlackhole(false);
         link.ResetAll();  // the stale connections held by the relay go too
         double rec = recovered_within(60s);
         r.detect = detect < 0 ? "not detected" : Seconds(detect);
         r.recover = rec < 0 ? "no" : Seconds(rec);
         // Passing takes a detection within 45 s and a recovery within the 60 s wait; -1 from
         // either helper means it never came.
         r.pass = detect >= 0 && detect <= 45 && rec >= 0;
       }},
      {"server stopped (SIGSTOP) 60 s",
       [&](Row& r) {
         int errors = Count(agent->Stderr(), "Agent error: ");
         // A stopped process keeps its sockets open in the kernel, so the agent sees no close or
         // reset and has to notice the silence.
         server.proc->Kill(SIGSTOP);
         double detect = detected_within(errors, 60s);
         std::this_thread::sleep_for(
             std::max(0s, 60s - std::chrono::seconds(static_cast<int>(std::max(0.0, detect)))));
         // Must come before the recovery wait, since a stopped server can answer no probe.
         server.proc->Kill(SIGCONT);
         double rec = recovered_within(60s);
         r.detect = detect < 0 ? "not detected" : Seconds(detect);
         r.recover = rec < 0 ? "no" : Seconds(rec);
         r.pass = detect >= 0 && detect <= 45 && rec >= 0;
       }},
      {"server killed, restarted on another port",
       [&](Row& r) {
         int errors = Count(agent->Stderr(), "Agent error: ");
         server.proc->Kill(SIGKILL);
         server.proc->Wait(5s);
         // Detection is awaited while no server is running, so the restart cannot hide the loss.
         double detect = detected_within(errors, 30s);
         server = StartServer(args["--server"], tokens);
         // The agent keeps dialing the relay's unchanged port; only the relay's far side moves to
         // the new server. Visitors do not pass the relay, so their port is updated separately.
         link.SetUpstream(server.control);
         public_port = server.visitors;
         // With no server there is nothing to wait for, so the row fails at once instead of after
         // 60 s.
         double rec = server.control == 0 ? -1 : recovered_within(60s);
         r.detect = detect < 0 ? "not detected" : Seconds(detect);
         r.recover = rec < 0 ? "no" : Seconds(rec);
         r.pass = detect >= 0 && rec >= 0;
       }},
      {"link reset",
       [&](Row& r) {
         int errors = Count(agent->Stderr(), "Agent error: ");
         // Nothing to undo here: the connections are cut once, and the agent has to come back by
         // itself.
         link.ResetAll();
         double detect = detected_within(errors, 30s);
         double rec = recovered_within(60s);
         r.detect = detect < 0 ? "not detected" : Seconds(detect);
         r.recover = rec < 0 ? "no" : Seconds(rec);
         r.pass = detect >= 0 && rec >= 0;
       }},
  };

  std::vector<Row> rows;
  // A sixtieth of the run, between 5 s and 30 s: 10 minutes give 10 s. It is used before the first
  // fault and after each one.
  const auto kSettle = std::chrono::duration_cast<std::chrono::seconds>(
      std::min<Clock::duration>(30s, std::max<Clock::duration>(5s, total / 60)));
  std::this_thread::sleep_for(kSettle);
  // Time is checked only before a fault starts, so the run can go past its length by one scenario
  // and its pause.
  for (std::size_t i = 0; Clock::now() - start < total; ++i) {
    auto& [name, run] = scenarios[i % scenarios.size()];
    Row row;
    row.name = name;
    log("fault: " + name);
    // The counters cover the whole run, so a row gets the difference between two readings, one on
    // each side of the scenario.
    auto before = traffic.Counts();
    run(row);
    auto after = traffic.Counts();
    row.traffic = {after.ok - before.ok, after.failed - before.failed,
                   after.corrupt - before.corrupt, after.bytes - before.bytes};
    // Corrupt data overrides the scenario's own verdict. Failed requests do not, since a fault is
    // expected to cut some.
    if (row.traffic.corrupt > 0) row.pass = false;
    log(std::string(row.pass ? "pass" : "FAIL") + ": " + name + " detect " + row.detect +
        " recover " + row.recover);
    rows.push_back(row);
    // Waiting 0 ms only polls; a value means the process has ended. Leaving the loop rather than
    // returning still gets the report written, and agent_alive then fails the run.
    if (Process* a = agent.get(); a->Wait(0ms).has_value()) {
      log("the agent exited");
      break;
    }
    std::this_thread::sleep_for(kSettle);
  }

  // Traffic stops first and sampling last, so the final samples show the agent after its load is
  // gone.
  traffic.Stop();
  std::this_thread::sleep_for(3s);  // forwarding of the last requests winds down
  sampling = false;
  sampler.join();
  // Asked before the SIGTERM further down, which would end the agent in any case.
  const bool agent_alive = !agent->Wait(0ms).has_value();
  const auto totals = traffic.Counts();

  // Resource figures: the first minute's average against the end (the last 10 samples, after
  // traffic stopped and the last faults healed).
  auto avg = [&](double from, double to, auto field) {
    double sum = 0;
    int n = 0;
    for (auto& s : samples) {
      // The range leaves out its upper end, and a range without samples averages to 0.
      if (s.t >= from && s.t < to) {
        sum += static_cast<double>(field(s));
        ++n;
      }
    }
    return n ? sum / n : 0.0;
  };
  const double first_from = samples.empty() ? 0 : samples.front().t;
  const double last_t = samples.empty() ? 0 : samples.back().t;
  auto rss = [](const Sample& s) { return s.rss_kib; };
  auto fds = [](const Sample& s) { return s.fds; };
  auto thr = [](const Sample& s) { return s.threads; };
  // Adding 1 to last_t keeps the last sample inside the range. In runs under about 70 s the two
  // windows overlap, so growth shows less clearly.
  double rss_first = avg(first_from, first_from + 60, rss),
         rss_end = avg(last_t - 10, last_t + 1, rss);
  double fd_first = avg(first_from, first_from + 60, fds),
         fd_end = avg(last_t - 10, last_t + 1, fds);
  double thr_first = avg(first_from, first_from + 60, thr),
         thr_end = avg(last_t - 10, last_t + 1, thr);
  long rss_peak = 0;
  int fd_peak = 0, thr_peak = 0;
  // Peaks cover the entire run, faults included; they are reported but not judged.
  for (auto& s : samples) {
    rss_peak = std::max(rss_peak, s.rss_kib);
    fd_peak = std::max(fd_peak, s.fds);
    thr_peak = std::max(thr_peak, s.threads);
  }
  const double cpu = samples.empty() ? 0 : samples.back().cpu_s - samples.front().cpu_s;
  // A first minute at 20000 KiB allows an end of up to 21000 KiB. Shrinking also counts as flat.
  const bool rss_flat = rss_end <= rss_first * 1.05;
  // Descriptors: the first minute already holds the visitors' connections; 5% of a small number
  // is less than one, so allow two.
  const bool fd_flat = fd_end <= std::max(fd_first * 1.05, fd_first + 2);
  // The overall corrupt count is tested besides the rows because it also covers traffic in the
  // pauses between faults. Thread counts appear in the table but do not enter this verdict.
  bool all_pass = agent_alive && rss_flat && fd_flat && totals.corrupt == 0;
  for (auto& r : rows) all_pass = all_pass && r.pass;

  utsname un{};
  uname(&un);
  std::time_t now = std::time(nullptr);
  char date[64];
  // gmtime, not localtime, because the format prints "UTC" after the time.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::ostringstream md;
  md << "# Reliability\n\n"
     << "What `make soak` measured: the release agent and server with a link-impairment relay "
        "between them, mixed visitor traffic through the tunnel (keep-alive and new-connection "
        "HTTP, WebSocket echo, 8 MiB downloads, a slow reader), a fault injected every few "
        "minutes, and the agent's resources sampled every second. Every body is checked byte for "
        "byte.\n\n"
     << "- Date: " << date << "\n- Machine: " << un.sysname << " " << un.release << " "
     << un.machine << ", " << std::thread::hardware_concurrency()
     << " cores\n- Commit: " << args["--commit"] << "\n- Length: " << Seconds(since_start()) << " ("
     << args["--minutes"] << " min asked)\n"
     << "- Result: " << (all_pass ? "**pass**" : "**FAIL**") << "\n\n"
     << "## Faults\n\n"
     << "| # | fault | result | time to detect | time to recover | requests ok | failed (during "
        "the fault) | corrupt | bytes checked |\n"
     << "|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    md << "| " << i + 1 << " | " << r.name << " | " << (r.pass ? "pass" : "FAIL") << " | "
       << r.detect << " | " << r.recover << " | " << r.traffic.ok << " | " << r.traffic.failed
       << " | " << r.traffic.corrupt << " | " << r.traffic.bytes << " |\n";
  }
  md << "\nTime to detect: from the fault until the agent logs its session's end. Time to "
        "recover: from the end of the fault until a request goes through the tunnel again. "
        "Failed requests are the ones cut by the fault; corrupt ones (a complete answer with "
        "other bytes) would be data lost.\n\n"
     << "## The agent's resources\n\n"
     << "| | first minute (mean) | peak | end | flat (end within 5% of the first minute) |\n"
     << "|---|---|---|---|---|\n";
  char line[256];
  // The samples are in KiB, so dividing by 1024 gives MiB. The peak is a long and needs 1024.0 to
  // keep its fraction. snprintf cuts a row that would not fit in line.
  std::snprintf(line, sizeof line, "| RSS | %.1f MiB | %.1f MiB | %.1f MiB | %s |\n",
                rss_first / 1024, rss_peak / 1024.0, rss_end / 1024, rss_flat ? "yes" : "NO");
  md << line;
  std::snprintf(line, sizeof line, "| descriptors | %.1f | %d | %.1f | %s |\n", fd_first, fd_peak,
                fd_end, fd_flat ? "yes" : "NO");
  md << line;
  std::snprintf(line, sizeof line, "| threads | %.1f | %d | %.1f | %s |\n", thr_first, thr_peak,
                thr_end, thr_end <= thr_first ? "yes" : "NO");
  md << line;
  // The casts make the counters match %llu whatever integer type they have; 1 << 20 turns bytes
  // into MiB.
  std::snprintf(
      line, sizeof line,
      "\nTotals: %llu requests ok, %llu failed, %llu corrupt, %.1f MiB checked; agent CPU "
      "%.1f s over the run; agent %s at the end.\n",
      static_cast<unsigned long long>(totals.ok), static_cast<unsigned long long>(totals.failed),
      static_cast<unsigned long long>(totals.corrupt),
      static_cast<double>(totals.bytes) / (1 << 20), cpu, agent_alive ? "running" : "GONE");
  md << line;
  // The same text goes to the file and to standard output, before the processes are stopped.
  std::ofstream(args["--out"]) << md.str();
  std::cout << md.str();

  // The agent goes first and gets up to 5 s to exit while the server is still there.
  agent->Kill(SIGTERM);
  agent->Wait(5s);
  // proc is null when the last restart failed.
  if (server.proc) server.proc->Kill(SIGTERM);
  std::system(("rm -rf " + std::string(dir)).c_str());
  // 0 for a pass, and 1 for a failed run as for a failed start; a usage error returned 2 earlier.
  return all_pass ? 0 : 1;
}
