#include "internal/server/server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include "internal/base/async/deadline.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/server/host.hpp"
#include "internal/server/serve.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// The server never accepts streams from an agent; a few may wait, the rest are reset.
constexpr std::size_t kAgentStreamBacklog = 4;

std::string Digest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest no token can be checked; refuse them all rather than guess.
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::pair<tcp::endpoint, base::Error> ParseListen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, base::Error("missing port in address " + addr)};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return {{}, base::Error("bad listen address " + base::Quote(addr))};
  const std::string port_text = addr.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return {{}, base::Error("bad port in " + base::Quote(addr))};
  }
  int port = std::stoi(port_text);
  if (port > 65535) return {{}, base::Error("bad port in " + base::Quote(addr))};
  return {tcp::endpoint(ip, static_cast<std::uint16_t>(port)), {}};
}

base::Error Bind(tcp::acceptor& acceptor, const std::string& addr, std::uint16_t& port) {
  auto [ep, err] = ParseListen(addr);
  if (err) return err;
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen on " + addr + ": " + ec.message(), ec);
  port = acceptor.local_endpoint().port();
  return {};
}

}  // namespace

Server::Server(Loops& loops, Options opts)
    : loops_(loops),
      hub_(loops.executor(0)),
      opts_(std::move(opts)),
      control_acceptor_(hub_),
      public_acceptor_(hub_),
      claims_(opts_.reserve),
      pairing_([this](const std::string& token) { token_digests_.insert(Digest(token)); },
               opts_.pairing),
      fd_wake_(hub_) {
  for (const auto& token : opts_.tokens) token_digests_.insert(Digest(token));
  for (const auto& [token, subdomains] : opts_.bound_tokens) {
    std::string digest = Digest(token);
    if (digest.empty()) continue;
    token_digests_.insert(digest);
    claims_.Bind(digest, subdomains);
  }
  token_digests_.erase("");
  opts_.tokens.clear();
  opts_.bound_tokens.clear();
  opts_.base_domain = AsciiLower(opts_.base_domain);
  opts_.mux.accept_backlog = std::min(opts_.mux.accept_backlog, kAgentStreamBacklog);
}

Server::~Server() = default;

base::Error Server::Listen() {
  if (opts_.tls_cert_file.empty() != opts_.tls_key_file.empty()) {
    return base::Error("TLS needs both a certificate and a key file");
  }
  if (!opts_.tls_cert_file.empty()) {
    auto [ctx, err] = MakeServerTlsContext(opts_.tls_cert_file, opts_.tls_key_file);
    if (err) return err;
    tls_ = ctx;
  }
  if (auto err = Bind(control_acceptor_, opts_.control_addr, control_port_)) return err;
  return Bind(public_acceptor_, opts_.public_addr, public_port_);
}

void Server::Run() {
  fd_limit_ = OpenFileLimit();
  fd_baseline_ = std::max(0L, OpenDescriptors());
  std::size_t heads = opts_.max_heads;
  if (heads == kAuto) {
    heads = fd_limit_ > 0
                ? std::clamp<std::size_t>(static_cast<std::size_t>(fd_limit_) / 4, 1024, 8192)
                : 8192;
  }
  heads_.SetTotalCap(heads);
  control_pending_.SetTotalCap(opts_.max_control_pending);
  asio::co_spawn(hub_, AcceptLoop(control_acceptor_, true), RethrowBug);
  asio::co_spawn(hub_, AcceptLoop(public_acceptor_, false), RethrowBug);
}

void Server::Stop() {
  // The acceptors belong to the server's loop, where their tasks run.
  asio::dispatch(hub_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->control_acceptor_.close(ignored);
    self->public_acceptor_.close(ignored);
    self->fd_wake_.cancel();
  });
  DisconnectAgents(false);
}

asio::awaitable<void> Server::Drain() {
  auto self = shared_from_this();
  if (draining_) co_return;
  draining_ = true;
  boost::system::error_code ignored;
  control_acceptor_.close(ignored);
  public_acceptor_.close(ignored);
  fd_wake_.cancel();
  // Agents learn that no new streams will come; the streams they carry go on.
  for (auto& agent : Agents()) {
    // The task holds the agent, so that its last hold goes on its own loop.
    const asio::any_io_executor ex = agent->ex;
    asio::co_spawn(
        ex,
        [agent = std::move(agent)]() -> asio::awaitable<void> {
          (void)co_await agent->session->GoAway();
        },
        RethrowBug);
  }
  asio::steady_timer tick(hub_);
  auto wait_for_visitors = [&](std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (VisitorCount() > 0 && std::chrono::steady_clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(kUse);
    }
  };
  if (VisitorCount() > 0) {
    base::Log("Draining: waiting for " + std::to_string(VisitorCount()) +
              " visitor connections to finish");
    co_await wait_for_visitors(opts_.drain);
  }
  if (VisitorCount() > 0) {
    // Cut, never closed as if complete: a visitor must not take half an answer for all of it.
    base::Log("Drain time over: cutting " + std::to_string(VisitorCount()) +
              " visitor connections");
    std::vector<std::shared_ptr<IdleWatch>> watches;
    {
      std::lock_guard lock(mu_);
      watches.assign(watches_.begin(), watches_.end());
    }
    // Each on its connection's loop, where its sides are used.
    for (const auto& watch : watches) asio::post(watch->executor(), [watch] { watch->Cut(); });
    co_await wait_for_visitors(std::chrono::seconds(1));
  }
  Stop();
}

void Server::DisconnectAgents(bool graceful) {
  for (auto& agent : Agents()) {
    // The task holds the agent (its transport among it): the agent's own task may let go of it
    // while the close runs, and its last hold must go on its own loop.
    const asio::any_io_executor ex = agent->ex;
    asio::co_spawn(
        ex,
        [agent = std::move(agent), graceful]() -> asio::awaitable<void> {
          if (graceful) {
            co_await agent->transport->CloseGracefully();
          } else {
            co_await agent->transport->Close();
          }
        },
        RethrowBug);
  }
}

std::string Server::TokenDigest(std::string_view token) const {
  if (token.empty()) return "";
  std::string digest = Digest(token);
  std::lock_guard lock(mu_);
  return token_digests_.count(digest) != 0 ? digest : "";
}

// An agent is found once its session runs: its session, transport and executor are set
// before that under the lock and never change afterwards, so they may be read without it.
std::shared_ptr<Server::Agent> Server::FindAgent(const std::string& subdomain) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(subdomain);
  if (it == agents_.end() || !it->second->session) return nullptr;
  return it->second;
}

std::shared_ptr<Server::Agent> Server::LatestAgent() const {
  std::lock_guard lock(mu_);
  return latest_ && latest_->session ? latest_ : nullptr;
}

std::vector<std::shared_ptr<Server::Agent>> Server::Agents() const {
  std::vector<std::shared_ptr<Agent>> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, agent] : agents_) {
    if (agent->session) out.push_back(agent);
  }
  return out;
}

asio::any_io_executor Server::LoopFor(bool control) {
  // A visitor is best served on its agent's loop: forwarding across loops costs more than it
  // spreads (see JoinAgent). With one agent, which is the common case, that loop is known
  // before the request head names the agent. Otherwise visitors, like agents, are dealt to the
  // loops in turn: a plain one moves to its agent's loop once routed, a TLS one stays.
  if (!control && loops_.size() > 1) {
    std::lock_guard lock(mu_);
    if (agents_.size() == 1 && agents_.begin()->second->session) return agents_.begin()->second->ex;
  }
  return loops_.Next();
}

asio::awaitable<void> Server::AcceptLoop(tcp::acceptor& acceptor, bool control) {
  auto self = shared_from_this();
  for (;;) {
    if (!control) co_await WaitForDescriptors();
    // Every connection gets a loop: its socket, timers and tasks live there.
    const asio::any_io_executor loop = LoopFor(control);
    auto [ec, socket] = co_await acceptor.async_accept(loop, kUse);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Out of descriptors, most likely: give connections a moment to end instead of spinning.
      limit_log_.Bit("descriptors", std::string(control ? "Agents'" : "Visitors'") +
                                        " port: cannot accept: " + ec.message());
      asio::steady_timer pause(hub_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    SetKeepAlive(socket);
    if (!control) LimitUnsent(socket);
    Admission admission = Admit(socket, control);
    if (tls_ && (control || opts_.public_tls)) {
      asio::co_spawn(loop, ServeTls(std::move(socket), control, std::move(admission)), RethrowBug);
    } else if (control) {
      asio::co_spawn(loop, ServeControl(std::move(socket), std::move(admission)), RethrowBug);
    } else {
      asio::co_spawn(loop, ServeVisitor(std::move(socket), std::move(admission)), RethrowBug);
    }
  }
}

asio::awaitable<void> Server::ServeTls(tcp::socket socket, bool control, Admission admission_in) {
  auto self = shared_from_this();
  // Declared after self, so that a frame destroyed with its io_context gives back its places in
  // the server's counters (and ends its access line) while the server still exists.
  Admission admission = std::move(admission_in);
  // A visitor's record starts before the handshake, so a failed one is logged too.
  std::unique_ptr<VisitorRecord> record;
  if (!control)
    record = std::make_unique<VisitorRecord>(stats_, PeerOf(socket), opts_.access_log,
                                             &access_refusals_);
  TlsSocket tls(std::move(socket), *tls_);
  {
    // A visitor's handshake and request head share one deadline; an agent has the same time for
    // its handshake and upgrade.
    auto& lowest = tls.next_layer();
    const auto left = std::max<std::chrono::steady_clock::duration>(
        admission.deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    base::Deadline deadline(lowest.get_executor(), left, [&lowest] {
      boost::system::error_code ignored;
      lowest.close(ignored);
    });
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) {
      if (record) record->Refuse(admission.opening.Shed() ? "head_shed" : "tls_handshake");
      if (control && admission.opening.Shed()) stats_.Refused("control_shed");
      co_return;
    }
  }
  if (control) {
    co_await ServeControl(std::move(tls), std::move(admission));
  } else {
    co_await ServeVisitor(std::move(tls), std::move(admission), std::move(record));
  }
}

ThreadedServer::ThreadedServer(Options opts, int threads)
    : loops_(static_cast<std::size_t>(std::max(1, threads))),
      server_(std::make_shared<Server>(loops_, std::move(opts))) {
  if (auto err = server_->Listen()) {
    base::Log("tunnel-server: " + err.Message());
    std::abort();
  }
  server_->Run();
  loops_.Start();
}

ThreadedServer::~ThreadedServer() {
  RunOnServer([](Server& s) { s.Stop(); });
  // Stop cut every agent's connection: give their sessions a moment to see it and end, so no
  // session is left suspended (and holding itself) when the loop is stopped.
  for (int i = 0; i < 500 && server_->AgentCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // loops_ goes last: it stops the loops and destroys what is still suspended on them.
}

void ThreadedServer::RunOnServer(std::function<void(Server&)> fn) {
  std::promise<void> done;
  asio::post(server_->executor(), [&] {
    fn(*server_);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tunnel::server
