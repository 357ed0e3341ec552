// tunnel-server: a tunnel server to try the agent with, on a laptop or a small VPS.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <string>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/flags/flags.hpp"
#include "internal/server/duration.hpp"
#include "internal/server/server.hpp"
#include "internal/server/tokens.hpp"

namespace {

using namespace tunnel;

std::string HostPart(const std::string& addr) {
  return addr.substr(0, addr.rfind(':'));
}

// The pairing limits: whole numbers, 0 meaning none.
std::size_t PairingCount(const flags::ParseResult& parsed, const std::string& name) {
  const std::string& text = parsed.Get(name);
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    base::Fatal("invalid value " + base::Quote(text) + " for -" + name + ": want a whole number");
  }
  return std::stoul(text);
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
  fs.String("hostname", "",
            "comma-separated names besides -domain, localhost and IP addresses under which the "
            "verification page may approve devices (for a server reached by another name)");
  fs.String("pairing-per-minute", "10",
            "pairing requests (new codes) one address may make per minute; 0: no limit");
  fs.String("pairing-pending", "16",
            "codes from one address that may wait for approval at once; 0: no limit");
  fs.String(
      "raw", "false",
      "true: send every visitor connection to the latest agent without reading a Host header");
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
  opts.metrics_remote = parsed.Get("metrics-remote") == "true";
  opts.access_log = parsed.Get("access-log") != "false";
  if (auto reserve = server::ParseDuration(parsed.Get("reserve"))) {
    opts.reserve = *reserve;
  } else {
    base::Fatal("invalid -reserve " + base::Quote(parsed.Get("reserve")) +
                ": use a number with a unit, such as 60s or 2m");
  }
  opts.pairing.host_names = PairingHostNames(parsed.Get("hostname"));
  opts.pairing.max_inits_per_window = PairingCount(parsed, "pairing-per-minute");
  opts.pairing.max_pending_per_source = PairingCount(parsed, "pairing-pending");
  if (const std::string& file = parsed.Get("tokens-file"); !file.empty()) {
    auto [tokens, err] = server::LoadTokensFile(file);
    if (err) base::Fatal(err.Message());
    opts.tokens = std::move(tokens.unbound);
    opts.bound_tokens = std::move(tokens.bound);
  }

  boost::asio::io_context ctx;
  auto server = std::make_shared<server::Server>(ctx.get_executor(), opts);
  opts.tokens.clear();  // the server keeps digests only
  opts.bound_tokens.clear();
  if (auto err = server->Listen()) base::Fatal(err.Message());
  server->Run();
  base::Log("Agents: listening on " + HostPart(opts.control_addr) + ":" +
            std::to_string(server->control_port()) +
            (server->tls() ? " (wss://.../_control)" : " (ws://.../_control)"));
  base::Log("Visitors: listening on " + HostPart(opts.public_addr) + ":" +
            std::to_string(server->public_port()) + (server->tls() ? " (https)" : ""));
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    base::Log("Shutting down");
    server->Stop();
    ctx.stop();
  });
  ctx.run();
  return 0;
}
