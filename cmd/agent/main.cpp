// tunnel-agent: reads its options, pairs the device when no token is given, then keeps one tunnel
// attempt running for ever, restarting it 5 seconds after each failure.
#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/agent/agent.hpp"
#include "internal/agent/device/device.hpp"
#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/base/rlimit.hpp"
#include "internal/flags/flags.hpp"

namespace {

namespace asio = boost::asio;
using namespace tunnel;

// The hosted service's dashboard, set at build time; the default -server value stands for it.
constexpr char kHostedServerUrl[] = TUNNEL_HOSTED_SERVER_URL;
constexpr char kDefaultServer[] = "localhost:8001";
constexpr auto kReconnectDelay = std::chrono::seconds(5);

asio::awaitable<void> Supervise(agent::Config cfg) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    base::Error err = co_await agent::Start(cfg);
    if (err) {
      base::Log("Agent error: " + err.Message());
      if (cfg.server_addr.find("127.0.0.1") != std::string::npos) {
        base::Log(
            "Hint: If you are trying to connect to a remote server, make sure to use the -server "
            "flag (e.g., -server wss://tunnel.example.com)");
      }
    }
    base::Log("Reconnecting in 5 seconds...");
    timer.expires_after(kReconnectDelay);
    // Nothing cancels this timer; an error here could only mean a shut-down context.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a socket the peer has closed must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  flags::FlagSet fs(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  fs.String("server", kDefaultServer, "Tunnel server address");
  fs.String("local", "localhost:8000", "Local service address to expose");
  fs.String("subdomain", "test", "Desired subdomain");
  fs.String("token", "", "Authentication token");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const flags::ParseResult opts = fs.Parse(args);
  if (opts.outcome != flags::Outcome::kOk) {
    base::WriteAll(STDERR_FILENO, fs.Report(opts));
    return flags::FlagSet::ExitStatus(opts);
  }

  // One local connection per visitor: the soft limit of a desktop session (1024) is too low.
  if (base::Error err = base::RaiseOpenFileLimit()) {
    base::Log("Could not raise the open files limit: " + err.Message());
  }

  const std::string& server = opts.Get("server");
  const std::string target_server = server == kDefaultServer ? kHostedServerUrl : server;

  std::string final_token = opts.Get("token");
  if (final_token.empty()) {
    const std::string http_server_url = agent::device::PairingBaseUrl(target_server);
    base::Log("No token provided. Connecting to " + http_server_url + " to pair...");
    agent::device::PairingResult paired = agent::device::StartPairing(http_server_url);
    if (paired.err) base::Fatal("Pairing failed: " + paired.err.Message());
    final_token = std::move(paired.token);
  }

  base::Log("Starting Tunnel Agent");
  base::Log("Server:    " + target_server);
  base::Log("Local App: " + opts.Get("local"));
  base::Log("Subdomain: " + opts.Get("subdomain"));

  agent::Config cfg{target_server, opts.Get("local"), opts.Get("subdomain"), final_token};

  asio::io_context ctx;
  // The loop never ends; an exception out of it is a bug and must not vanish, so it is rethrown
  // out of run() and ends the program loudly.
  asio::co_spawn(ctx, Supervise(std::move(cfg)), base::RethrowBug);
  ctx.run();
  return 0;
}
