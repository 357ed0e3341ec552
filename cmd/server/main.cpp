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
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/rlimit.hpp"
#include "internal/flags/flags.hpp"
#include "internal/server/duration.hpp"
#include "internal/server/admission/limits.hpp"
#include "internal/server/server.hpp"
#include "internal/server/config/tokens.hpp"

namespace {

using namespace tunnel;

std::string HostPart(const std::string& addr) {
  return addr.substr(0, addr.rfind(':'));
}

std::vector<std::string> PairingHostNames(const std::string& list) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = std::min(list.find(',', pos), list.size());
    std::string name = list.substr(pos, end - pos);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
      base::Fatal("invalid name " + base::Quote(name) + " for -hostname: want DNS names, no ports");
    }
    if (!name.empty()) names.push_back(name);
    pos = end + 1;
  }
  return names;
}

// The limit flags: a count, or a duration ("15m", "10s", "250ms"; a bare number is seconds).
std::size_t CountFlag(const flags::ParseResult& parsed, const std::string& name) {
  const std::string& text = parsed.Get(name);
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    base::Fatal("invalid value " + base::Quote(text) + " for -" + name + ": want a count");
  }
  return static_cast<std::size_t>(std::stoul(text));
}

std::chrono::milliseconds DurationFlag(const flags::ParseResult& parsed, const std::string& name) {
  const std::string& text = parsed.Get(name);
  auto d = server::ParseDuration(text);
  if (!d) {
    base::Fatal("invalid value " + base::Quote(text) + " for -" + name +
                ": want a duration such as 10s or 15m");
  }
  return *d;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  flags::FlagSet fs(argc > 0 && argv[0] != nullptr ? argv[0] : "tunnel-server");
  fs.String("listen", "127.0.0.1:8001",
            "address for agents: the control endpoint /_control and the pairing API");
  fs.String("public", "127.0.0.1:8080", "address for visitors, routed by the Host header");
  fs.String("domain", "localhost", "base domain: <subdomain>.<domain> reaches that agent");
  // Tokens only from a file: on the command line they would show in every process listing.
  fs.String("tokens-file", "",
            "file with one accepted token per line, optionally followed by the only subdomains "
            "it may claim (TOKEN sub1,sub2), which no other token may claim then");
  fs.String("reserve", "60s",
            "how long the subdomain of an agent that left stays reserved for its token "
            "(0: not at all)");
  fs.String("metrics-remote", "false",
            "true: answer GET /metrics on the agents' address to other machines too");
  fs.String("access-log", "true", "false: no log line per visitor connection");
  fs.String(
      "tls-cert", "",
      "PEM certificate chain: TLS on both addresses (wss:// for agents, https:// for visitors)");
  fs.String("approve-remote", "false",
            "true: accept device approvals on the verification page from other machines too "
            "(the page has no login: anyone who can reach it can approve)");
  fs.String("tls-key", "", "PEM private key of -tls-cert");
  fs.String("public-tls", "true",
            "false: with -tls-cert, TLS only for agents; visitors speak plain HTTP");
  fs.String("trusted-proxy", "",
            "comma-separated addresses or networks of reverse proxies in front of the server: "
            "behind them the client's address and scheme come from X-Forwarded-For and "
            "X-Forwarded-Proto");
  fs.String("hostname", "",
            "comma-separated names besides -domain, localhost and IP addresses under which the "
            "verification page may approve devices (for a server reached by another name)");
  fs.String("pairing-per-minute", "10",
            "pairing requests (new codes) one address may make per minute; 0: no limit");
  fs.String("pairing-pending", "16",
            "codes from one address that may wait for approval at once; 0: no limit");
  fs.String("pairing-pending-network", "64",
            "codes from one network (IPv4 /24, IPv6 /64) that may wait for approval at once; "
            "0: no limit");
  fs.String(
      "raw", "false",
      "true: send every visitor connection to the latest agent without reading a Host header");
  // Limits on what anonymous peers may hold; 0 turns a limit off.
  const server::Options defaults;
  fs.String("max-visitors", std::to_string(defaults.max_visitors),
            "visitor connections open at once; beyond, 503");
  fs.String("max-visitors-per-agent", std::to_string(defaults.max_visitors_per_agent),
            "visitor connections open at once to one agent; beyond, 503");
  fs.String("max-visitors-per-address-per-agent",
            std::to_string(defaults.max_visitors_per_address_per_agent),
            "visitor connections open at once from one address (IPv6: one /64) to one agent; "
            "beyond, 429");
  fs.String("max-heads", "auto",
            "visitors whose TLS handshake or request head is still arriving; when full, the "
            "oldest of the address holding the most is cut. auto: a quarter of the open-files "
            "limit, from 1024 to 8192");
  fs.String("max-heads-per-address", std::to_string(defaults.max_heads_per_address),
            "visitors from one address whose request head is still arriving; beyond, 429");
  fs.String("max-control-per-address", std::to_string(defaults.max_control_per_address),
            "connections open at once on the agents' address from one address; beyond, 429");
  fs.String("max-control-pending", std::to_string(defaults.max_control_pending),
            "connections on the agents' address not yet upgraded to an agent's session; when "
            "full, the oldest of the address holding the most is cut");
  fs.String("send-timeout", "60s",
            "a visitor that takes no data for this long while data waits for it is reset "
            "(0: never)");
  fs.String("fd-reserve", std::to_string(defaults.fd_reserve),
            "descriptors kept for agents: visitors wait while fewer are left below the "
            "open-files limit");
  fs.String("idle-timeout", "15m",
            "a visitor connection that moves no byte either way for this long is cut");
  fs.String("threads", "0",
            "threads that serve connections, at most 256; 0: one per CPU. Agents are dealt to "
            "the threads in turn, and a visitor is served on its agent's thread");
  fs.String("drain", "10s",
            "on SIGTERM or SIGINT, how long visitor connections may take to finish");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const flags::ParseResult parsed = fs.Parse(args);
  if (parsed.outcome != flags::Outcome::kOk) {
    base::WriteAll(STDERR_FILENO, fs.Report(parsed));
    return flags::FlagSet::ExitStatus(parsed);
  }

  server::Options opts;
  opts.control_addr = parsed.Get("listen");
  opts.public_addr = parsed.Get("public");
  opts.base_domain = parsed.Get("domain");
  opts.route_by_host = parsed.Get("raw") != "true";
  opts.tls_cert_file = parsed.Get("tls-cert");
  opts.approve_remote = parsed.Get("approve-remote") == "true";
  opts.tls_key_file = parsed.Get("tls-key");
  opts.public_tls = parsed.Get("public-tls") != "false";
  opts.metrics_remote = parsed.Get("metrics-remote") == "true";
  opts.access_log = parsed.Get("access-log") != "false";
  opts.reserve = DurationFlag(parsed, "reserve");
  {
    auto [proxies, err] = server::TrustedProxies::Parse(parsed.Get("trusted-proxy"));
    if (err) base::Fatal(err.Message());
    opts.trusted_proxies = std::move(proxies);
  }
  opts.pairing.host_names = PairingHostNames(parsed.Get("hostname"));
  opts.pairing.max_inits_per_window = CountFlag(parsed, "pairing-per-minute");
  opts.pairing.max_pending_per_source = CountFlag(parsed, "pairing-pending");
  opts.max_visitors = CountFlag(parsed, "max-visitors");
  opts.max_visitors_per_agent = CountFlag(parsed, "max-visitors-per-agent");
  opts.max_visitors_per_address_per_agent = CountFlag(parsed, "max-visitors-per-address-per-agent");
  opts.max_heads =
      parsed.Get("max-heads") == "auto" ? server::kAuto : CountFlag(parsed, "max-heads");
  opts.max_control_pending = CountFlag(parsed, "max-control-pending");
  opts.send_timeout = DurationFlag(parsed, "send-timeout");
  opts.pairing.max_pending_per_network = CountFlag(parsed, "pairing-pending-network");
  opts.max_heads_per_address = CountFlag(parsed, "max-heads-per-address");
  opts.max_control_per_address = CountFlag(parsed, "max-control-per-address");
  opts.fd_reserve = CountFlag(parsed, "fd-reserve");
  opts.idle_timeout = DurationFlag(parsed, "idle-timeout");
  opts.drain = DurationFlag(parsed, "drain");
  if (const std::string& file = parsed.Get("tokens-file"); !file.empty()) {
    auto [tokens, err] = server::LoadTokensFile(file);
    if (err) base::Fatal(err.Message());
    opts.tokens = std::move(tokens.unbound);
    opts.bound_tokens = std::move(tokens.bound);
  }

  // One descriptor per visitor and per agent: the default soft limit of 1024 is far too low.
  if (auto err = base::RaiseOpenFileLimit()) {
    base::Log("Could not raise the open-files limit: " + err.Message());
  }

  std::size_t threads = CountFlag(parsed, "threads");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (threads > 256) base::Fatal("invalid value for -threads: at most 256");
  server::Loops loops(threads);
  auto server = std::make_shared<server::Server>(loops, opts);
  opts.tokens.clear();  // the server keeps digests only
  opts.bound_tokens.clear();
  if (auto err = server->Listen()) base::Fatal(err.Message());
  server->Run();
  base::Log("Agents: listening on " + HostPart(opts.control_addr) + ":" +
            std::to_string(server->control_port()) +
            (server->tls() ? " (wss://.../_control)" : " (ws://.../_control)"));
  base::Log("Visitors: listening on " + HostPart(opts.public_addr) + ":" +
            std::to_string(server->public_port()) + (server->public_tls() ? " (https)" : ""));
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
      server->Stop();
      loops.Stop();
    });
  });
  loops.Run();
  return 0;
}
