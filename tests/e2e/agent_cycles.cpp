// The agent's supervision loop with a pause of the test's choosing between attempts instead of
// the program's 5 seconds, for tests that drive a thousand sessions through one agent process.
// Each attempt is agent::Start, exactly as tunnel-agent runs it; the lines it logs are the
// program's own, so a test reads this process as it reads tunnel-agent.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/flags/flags.hpp"

namespace {

namespace asio = boost::asio;
using namespace tunnel;

asio::awaitable<void> Supervise(agent::Config cfg, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    base::Error err = co_await agent::Start(cfg);
    if (err) base::Log("Agent error: " + err.Message());
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  flags::FlagSet fs("agent-cycles");
  fs.String("server", "", "Tunnel server address");
  fs.String("local", "", "Local service address to expose");
  fs.String("subdomain", "cycles", "Subdomain");
  fs.String("token", "", "Authentication token");
  fs.String("pause-ms", "10", "Pause between two attempts, in milliseconds");
  std::vector<std::string> args(argv + 1, argv + argc);
  const flags::ParseResult opts = fs.Parse(args);
  if (opts.outcome != flags::Outcome::kOk) {
    base::WriteAll(STDERR_FILENO, fs.Report(opts));
    return flags::FlagSet::ExitStatus(opts);
  }
  agent::Config cfg{opts.Get("server"), opts.Get("local"), opts.Get("subdomain"),
                    opts.Get("token")};
  asio::io_context ctx;
  asio::co_spawn(
      ctx, Supervise(std::move(cfg), std::chrono::milliseconds(std::stoi(opts.Get("pause-ms")))),
      base::RethrowBug);
  ctx.run();
  return 0;
}
