// tunnel-server: a tunnel server to try the agent with, on a laptop or a small VPS.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/rlimit.hpp"
#include "internal/flags/flags.hpp"
#include "internal/server/config/tokens.hpp"
#include "internal/server/server.hpp"

namespace {
// "256MiB", "64M", "1GiB", "1048576": a size in bytes; nullopt when it is none.
std::optional<std::size_t> ParseSize(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;
  const std::size_t n = std::stoull(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  std::size_t shift = 0;
  if (unit == "" || unit == "B") {
    shift = 0;
  } else if (unit == "K" || unit == "KiB") {
    shift = 10;
  } else if (unit == "M" || unit == "MiB") {
    shift = 20;
  } else if (unit == "G" || unit == "GiB") {
    shift = 30;
  } else {
    return std::nullopt;
  }
  if (shift > 0 && n > (std::size_t{1} << (63 - shift))) return std::nullopt;
  return n << shift;
}

using namespace tunnel;

std::string HostPart(const std::string& addr) {
  return addr.substr(0, addr.rfind(':'));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether name could be the host of a Host header: labels of letters, digits and inner hyphens,
// 1 to 63 bytes each, joined by dots, 253 bytes in all. A name outside that would never match a
// visitor's request, so it can only be a typing slip.
bool IsDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        label.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
            std::string_view::npos) {
      return false;
    }
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

// Reads the list of -hostname into names: separated by commas, spaces around them ignored, in
// lower case. Returns "" or why the list is unusable, leaving names as they were.
std::string ReadHostNames(const std::string& list, std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t end = std::min(list.find(',', pos), list.size());
    std::string name = list.substr(pos, end - pos);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty() && !IsDnsName(name)) {
      return base::Quote(name) + " is not a DNS name (names only, no ports)";
    }
    if (!name.empty()) out.push_back(Lower(name));
    pos = end + 1;
  }
  names = std::move(out);
  return "";
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tunnel-server";

  server::Options opts;
  // The server library listens on ports the system picks, which suits tests that start many;
  // the program listens where agents and visitors expect it.
  opts.control_addr = "127.0.0.1:8001";
  opts.public_addr = "127.0.0.1:8080";
  bool raw = !opts.route_by_host;
  std::string tokens_file;
  std::size_t threads = 0;
  bool version = false;

  flags::FlagSet fs(program);
  fs.AddressVar("listen", &opts.control_addr,
                "address for agents: the control endpoint /_control and the pairing API");
  fs.AddressVar("public", &opts.public_addr, "address for visitors, routed by the Host header");
  fs.StringVar(
      "domain", &opts.base_domain, "base domain: <subdomain>.<domain> reaches that agent",
      [](std::string& name) -> std::string {
        if (!IsDnsName(name)) {
          return "want a DNS name: labels of letters, digits and inner hyphens, joined by dots";
        }
        name = Lower(name);
        return "";
      });
  // Tokens only from a file: on the command line they would show in every process listing.
  fs.StringVar("tokens-file", &tokens_file,
               "file with one accepted token per line, optionally followed by the only "
               "subdomains it may claim (TOKEN sub1,sub2), which no other token may claim then");
  fs.StringVar("state-dir", &opts.state_dir,
               "directory where the tokens handed out by pairing (digests only) and the "
               "reservations are kept across restarts; empty: in memory only");
  fs.DurationVar("token-expiry", &opts.token_expiry,
                 "a token handed out by pairing that is not used for this long is no longer "
                 "accepted (0: never)");
  fs.DurationVar("reserve", &opts.reserve,
                 "how long the subdomain of an agent that left stays reserved for its token "
                 "(0: not at all)");
  fs.Var(
      "cluster", "store", "",
      [&opts](const std::string& text) -> std::string {
        // etcd=URL[,URL...]: the one kind of store a cluster runs on, named so that the option
        // reads as what it is.
        constexpr std::string_view kEtcd = "etcd=";
        if (!std::string_view(text).starts_with(kEtcd)) {
          return "want etcd=http://host:port[,http://host:port...]";
        }
        std::vector<std::string> endpoints;
        std::size_t pos = kEtcd.size();
        while (pos <= text.size()) {
          const std::size_t end = std::min(text.find(',', pos), text.size());
          std::string url = text.substr(pos, end - pos);
          if (!url.starts_with("http://") || url.size() <= 7) {
            return "want etcd=http://host:port[,http://host:port...]";
          }
          endpoints.push_back(std::move(url));
          pos = end + 1;
        }
        opts.cluster.etcd = std::move(endpoints);
        return "";
      },
      "run as one node of a cluster whose nodes share this etcd (its client URLs): subdomains "
      "served anywhere, visitors passed on to the node that serves theirs");
  fs.StringVar("node", &opts.cluster.node,
               "with -cluster: this node's name, unique in the cluster (default: the host name)");
  fs.AddressVar("peer-listen", &opts.cluster.peer_listen,
                "with -cluster: address of the peer port, where other nodes pass visitors on "
                "(keep it on the nodes' private network)");
  fs.StringVar("peer-address", &opts.cluster.peer_address,
               "with -cluster: IP:port the other nodes reach the peer port at (default: the "
               "-peer-listen address)");
  std::chrono::steady_clock::duration cluster_lease = opts.cluster.lease;
  fs.DurationVar("cluster-lease", &cluster_lease,
                 "with -cluster: a node cut off from the store stops serving within this, and "
                 "its subdomains can move to other nodes once it has passed");
  fs.StringVar("cluster-prefix", &opts.cluster.prefix,
               "with -cluster: the keys of this cluster in the store start with this");
  fs.BoolVar("metrics-remote", &opts.metrics_remote,
             "answer GET /metrics on the agents' address to other machines too");
  fs.BoolVar("access-log", &opts.access_log,
             "one log line per visitor connection, and one per HTTP request");
  fs.BoolVar("inspect", &opts.inspect,
             "keep the last requests of every subdomain in memory and show them at /_inspect on "
             "the agents' address, to the holder of the subdomain's token");
  fs.CountVar("inspect-requests", &opts.inspect_requests,
              "with -inspect: requests kept per subdomain (the oldest go first)", {.max = 100000});
  fs.Var(
      "inspect-memory", "size", "256MiB",
      [&opts](const std::string& text) -> std::string {
        const auto bytes = ParseSize(text);
        if (!bytes || *bytes < (1u << 20)) return "want a size of at least 1MiB, like 256MiB";
        opts.inspect_memory = *bytes;
        return "";
      },
      "with -inspect: memory the kept requests may take in total (heads and the first 64 KiB "
      "of each body; never written to disk)");
  base::LogFormat log_format = base::LogFormat::kText;
  fs.Var(
      "log-format", "format", "text",
      [&log_format](const std::string& text) -> std::string {
        const auto format = base::LogFormatNamed(text);
        if (!format) return "want text, logfmt or json";
        log_format = *format;
        return "";
      },
      "form of the log lines, one event per line with a UTC time stamp: text, logfmt or json");
  fs.StringVar(
      "tls-cert", &opts.tls_cert_file,
      "PEM certificate chain: TLS on both addresses (wss:// for agents, https:// for visitors)");
  fs.BoolVar("approve-remote", &opts.approve_remote,
             "accept device approvals on the verification page from other machines too "
             "(the page has no login: anyone who can reach it can approve)");
  fs.StringVar("tls-key", &opts.tls_key_file, "PEM private key of -tls-cert");
  fs.BoolVar("public-tls", &opts.public_tls,
             "with -tls-cert, TLS for visitors too; false: visitors speak plain HTTP");
  fs.Var(
      "trusted-proxy", "list", "",
      [&opts](const std::string& text) -> std::string {
        auto [proxies, err] = server::TrustedProxies::Parse(text);
        if (err) return err.Message();
        opts.trusted_proxies = std::move(proxies);
        return "";
      },
      "comma-separated addresses or networks of reverse proxies in front of the server: "
      "behind them the client's address and scheme come from X-Forwarded-For and "
      "X-Forwarded-Proto");
  fs.Var(
      "hostname", "list", Join(opts.pairing.host_names),
      [&opts](const std::string& text) { return ReadHostNames(text, opts.pairing.host_names); },
      "comma-separated names besides -domain, localhost and IP addresses under which the "
      "verification page may approve devices (for a server reached by another name)");
  fs.CountVar("pairing-per-minute", &opts.pairing.max_inits_per_window,
              "pairing requests (new codes) one address may make per minute; 0: no limit");
  fs.CountVar("pairing-pending", &opts.pairing.max_pending_per_source,
              "codes from one address that may wait for approval at once; 0: no limit");
  fs.CountVar("pairing-pending-network", &opts.pairing.max_pending_per_network,
              "codes from one network (IPv4 /24, IPv6 /64) that may wait for approval at once; "
              "0: no limit");
  fs.BoolVar("raw", &raw,
             "send every visitor connection to the latest agent without reading a Host header");
  // Limits on what anonymous peers may hold; 0 turns a limit off.
  fs.CountVar("max-visitors", &opts.max_visitors, "visitor connections open at once; beyond, 503");
  fs.CountVar("max-visitors-per-agent", &opts.max_visitors_per_agent,
              "visitor connections open at once to one agent; beyond, 503");
  fs.CountVar("max-visitors-per-address-per-agent", &opts.max_visitors_per_address_per_agent,
              "visitor connections open at once from one address (IPv6: one /64) to one agent; "
              "beyond, 429");
  fs.CountVar("max-heads", &opts.max_heads,
              "visitors whose TLS handshake or request head is still arriving; when full, the "
              "oldest of the address holding the most is cut. auto: a quarter of the open-files "
              "limit, from 1024 to 8192",
              {.words = {{"auto", server::kAuto}}});
  fs.CountVar("max-heads-per-address", &opts.max_heads_per_address,
              "visitors from one address whose request head is still arriving; beyond, 429");
  fs.CountVar("max-control-per-address", &opts.max_control_per_address,
              "connections open at once on the agents' address from one address; beyond, 429");
  fs.CountVar("max-control-pending", &opts.max_control_pending,
              "connections on the agents' address not yet upgraded to an agent's session; when "
              "full, the oldest of the address holding the most is cut");
  fs.DurationVar("send-timeout", &opts.send_timeout,
                 "a visitor that takes no data for this long while data waits for it is reset "
                 "(0: never)");
  fs.CountVar("fd-reserve", &opts.fd_reserve,
              "descriptors kept for agents: visitors wait while fewer are left below the "
              "open-files limit");
  fs.DurationVar("idle-timeout", &opts.idle_timeout,
                 "a visitor connection that moves no byte either way for this long is cut");
  fs.CountVar("threads", &threads,
              "threads that serve connections; 0: one per CPU. Agents are dealt to the threads "
              "in turn, and a visitor is served on its agent's thread",
              {.max = 256});
  fs.DurationVar("drain", &opts.drain,
                 "on SIGTERM or SIGINT, how long visitor connections may take to finish");
  fs.BoolVar("version", &version, "print the version and exit");

  // Help and the version are asked for: they go to standard output, for a pager or a script.
  // A mistake gets one line and a hint rather than the whole usage, which would bury it.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const flags::ParseResult parsed = fs.Parse(args);
  auto usage_error = [&](const std::string& error) {
    base::WriteAll(STDERR_FILENO,
                   program + ": " + error + "\ntry '" + program + " -h' for the options\n");
    return 2;
  };
  switch (parsed.outcome) {
    case flags::Outcome::kOk: break;
    case flags::Outcome::kHelp: base::WriteAll(STDOUT_FILENO, fs.Usage()); return 0;
    case flags::Outcome::kError:
      // A value the server cannot use ends the start as an unreadable tokens file does, with
      // status 1; a command line of the wrong shape is a usage error, status 2.
      return parsed.bad_value ? (usage_error(parsed.error), 1) : usage_error(parsed.error);
  }
  if (!parsed.rest.empty()) {
    return usage_error("unexpected argument " + base::Quote(parsed.rest.front()) +
                       ": the server takes options only");
  }
  if (version) {
    base::WriteAll(STDOUT_FILENO, "tunnel-server " TUNNEL_VERSION "\n");
    return 0;
  }
  base::SetLogFormat(log_format);
  opts.route_by_host = !raw;
  opts.cluster.lease =
      std::max(std::chrono::seconds(2), std::chrono::ceil<std::chrono::seconds>(cluster_lease));
  if (opts.cluster.On() && opts.cluster.node.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) opts.cluster.node = host;
  }
  opts.tokens_file = tokens_file;
  if (!tokens_file.empty()) {
    auto [tokens, err] = server::LoadTokensFile(tokens_file);
    if (err) base::Fatal(err.Message());
    opts.tokens = std::move(tokens.unbound);
    opts.bound_tokens = std::move(tokens.bound);
  }

  // One descriptor per visitor and per agent: the default soft limit of 1024 is far too low.
  if (auto err = base::RaiseOpenFileLimit()) {
    base::Log("Could not raise the open-files limit: " + err.Message());
  }

  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  server::Loops loops(threads);
  auto server = std::make_shared<server::Server>(loops, opts);
  opts.tokens.clear();  // the server keeps digests only
  opts.bound_tokens.clear();
  if (auto err = server->Listen()) base::Fatal(err.Message());
  server->Run();
  // The first SIGTERM or SIGINT drains: no new connections, agents get a Go Away, visitors
  // get up to -drain to finish. A second one stops at once.
  boost::asio::signal_set signals(server->executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    base::Log("Shutting down");
    boost::asio::co_spawn(server->executor(), server->Drain(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      loops.Stop();
    });
    signals.async_wait([&](const boost::system::error_code& ec2, int) {
      if (ec2) return;
      base::Log("Stopping now");
      server->FlushState();
      server->Stop();
      loops.Stop();
    });
  });
  // SIGHUP reads the tokens file and the certificate again; whoever is connected stays.
  boost::asio::signal_set reload(server->executor(), SIGHUP);
  std::function<void()> await_reload = [&] {
    reload.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto err = server->Reload()) {
        base::Log("Reload failed, keeping the previous configuration: " + err.Message());
      } else {
        base::Log(std::string("Reloaded") + (tokens_file.empty() ? "" : " the tokens file") +
                  (tokens_file.empty() || !server->tls() ? "" : " and") +
                  (server->tls() ? " the TLS certificate and key" : "") +
                  (tokens_file.empty() && !server->tls() ? ": nothing to read again" : ""));
      }
      await_reload();
    });
  };
  await_reload();
  // Announced once the signals are caught: whoever waits for these lines may stop the server
  // right after them and must get a drain, not the default end of the process.
  base::Log("Agents: listening on " + HostPart(opts.control_addr) + ":" +
            std::to_string(server->control_port()) +
            (server->tls() ? " (wss://.../_control)" : " (ws://.../_control)"));
  base::Log("Visitors: listening on " + HostPart(opts.public_addr) + ":" +
            std::to_string(server->public_port()) + (server->public_tls() ? " (https)" : ""));
  if (server->peer_port() != 0) {
    base::Log("Peers: listening on " + HostPart(opts.cluster.peer_listen) + ":" +
              std::to_string(server->peer_port()) + " (node " + base::Quote(opts.cluster.node) +
              " of the cluster on " + opts.cluster.etcd.front() + ")");
  }
  loops.Run();
  return 0;
}
