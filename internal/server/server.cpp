#include "internal/server/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>

#include "internal/base/async/deadline.hpp"
#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"
#include "internal/net/proxy_protocol.hpp"
#include "internal/pairing/etcd_store.hpp"
#include "internal/server/config/tokens.hpp"
#include "internal/server/give_back.hpp"
#include "internal/server/http/reply.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;
using base::RethrowBug;

namespace {
// The server never accepts streams from an agent; a few may wait, the rest are reset.
constexpr std::size_t kAgentStreamBacklog = 4;
// How long a stop waits for agents' sessions to end once their connections are cut: each ends
// at its next step, so this bounds a loop that is stuck, not the normal case.
constexpr auto kAgentsEndWithin = std::chrono::seconds(5);
// Freed memory goes back to the system once this much more of it is held than at the quietest
// moment seen, checked this often: after a load of thousands of connections has gone, not
// after every request.
constexpr auto kGiveBackEvery = std::chrono::seconds(10);
constexpr std::size_t kGiveBackStep = std::size_t{8} << 20;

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

base::Error Bind(tcp::acceptor& acceptor, const std::string& addr, std::uint16_t& port,
                 bool limit_unsent) {
  auto [ep, err] = ParseListen(addr);
  if (err) return err;
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen on " + addr + ": " + ec.message(), ec);
  port = acceptor.local_endpoint().port();
  PrepareListener(acceptor, limit_unsent);
  return {};
}

// The settings as the parts read them: the tokens are the registry's (as digests) and leave
// the settings, names are lower case.
std::shared_ptr<const Options> Settle(Options opts) {
  opts.tokens.clear();
  opts.bound_tokens.clear();
  opts.base_domain = base::AsciiLower(opts.base_domain);
  opts.mux.accept_backlog = std::min(opts.mux.accept_backlog, kAgentStreamBacklog);
  return std::make_shared<const Options>(std::move(opts));
}

std::shared_ptr<LocalRegistry> MakeRegistry(const Options& opts) {
  auto registry = std::make_shared<LocalRegistry>(opts.reserve, opts.token_expiry);
  (void)registry->SetFileTokens(opts.tokens, opts.bound_tokens);
  return registry;
}
}  // namespace

namespace {
// A query of the inspector on the peer port, its largest size, and the largest answer taken.
constexpr std::string_view kInspectQuery = "INSPECT ";
constexpr std::size_t kMaxInspectQuery = 1 << 20;
constexpr std::size_t kMaxInspectAnswer = 16 << 20;

// The inspector's way to the other nodes: the store says who serves what, and a query goes to
// the serving node's peer port as one line ("INSPECT " and JSON), its answer until the end.
class ClusterPeers final : public InspectPeers {
 public:
  explicit ClusterPeers(std::shared_ptr<Cluster> cluster) : cluster_(std::move(cluster)) {}

  asio::awaitable<std::vector<std::string>> ServedElsewhereWith(std::string digest) override {
    co_return co_await cluster_->ServedElsewhereWith(std::move(digest));
  }
  asio::awaitable<std::pair<std::string, std::string>> OwnerOf(std::string subdomain) override {
    Cluster::Owner owner = co_await cluster_->OwnerOf(std::move(subdomain));
    co_return std::make_pair(std::move(owner.peer), std::move(owner.digest));
  }
  asio::awaitable<std::optional<std::string>> Ask(
      std::string peer, std::string query, std::chrono::steady_clock::duration limit) override {
    const auto [to, perr] = ParseListen(peer);
    if (perr) co_return std::nullopt;
    tcp::socket socket(co_await asio::this_coro::executor);
    base::Deadline deadline(socket.get_executor(), limit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [cec] = co_await socket.async_connect(to, kUse);
    if (cec) co_return std::nullopt;
    const std::string line = std::string(kInspectQuery) + query + "\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(line), kUse);
    if (wec) co_return std::nullopt;
    std::string answer;
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(buf), kUse);
      answer.append(buf.data(), rn);
      if (answer.size() > kMaxInspectAnswer) co_return std::nullopt;
      if (rec == asio::error::eof) break;
      if (rec) co_return std::nullopt;
    }
    co_return answer;
  }

 private:
  std::shared_ptr<Cluster> cluster_;
};
}  // namespace

Server::Server(Loops& loops, Options opts)
    : loops_(loops),
      hub_(loops.executor(0)),
      control_acceptor_(hub_),
      public_acceptor_(hub_),
      peer_acceptor_(hub_),
      stats_(std::make_shared<Stats>()),
      registry_(MakeRegistry(opts)) {
  opts_ = Settle(std::move(opts));
  admission_ = std::make_shared<Admission>(opts_, opts_->route_by_host, stats_, hub_);
  // Tokens handed out by pairing are accepted from then on (the registry keeps their digests),
  // and in a cluster by every node.
  pairing_ = MakePairing(nullptr);
  visitors_ = std::make_shared<VisitorPath>(opts_, stats_, registry_, admission_);
}

Server::~Server() = default;

std::shared_ptr<pairing::Pairing> Server::MakePairing(std::shared_ptr<pairing::CodeStore> store) {
  return std::make_shared<pairing::Pairing>(
      [registry = registry_](const std::string& token) { registry->AddToken(token); },
      opts_->pairing, std::move(store));
}

base::Error Server::Listen() {
  if (opts_->tls_cert_file.empty() != opts_->tls_key_file.empty()) {
    return base::Error("TLS needs both a certificate and a key file");
  }
  if (!opts_->tls_cert_file.empty()) {
    auto [ctx, err] = MakeServerTlsContext(opts_->tls_cert_file, opts_->tls_key_file);
    if (err) return err;
    tls_ = ctx;
    tls_on_ = true;
  }
  if (!opts_->state_dir.empty()) {
    StateFile file(opts_->state_dir);
    auto [state, err] = file.Load();
    if (err) return err;
    registry_->Restore(state);
    keeper_ = std::make_shared<StateKeeper>(
        file, [registry = registry_] { return registry->Snapshot(); }, hub_);
    // Written once now: a directory the server cannot write to stops the start, not the first
    // device that pairs.
    if (auto werr = file.Save(registry_->Snapshot())) return werr;
    // Weak: the keeper's snapshot holds the registry already.
    registry_->OnChange([keeper = std::weak_ptr<StateKeeper>(keeper_)](bool now) {
      if (auto k = keeper.lock()) k->Changed(now);
    });
  }
  if (auto err = Bind(control_acceptor_, opts_->control_addr, control_port_, false)) return err;
  if (auto err = Bind(public_acceptor_, opts_->public_addr, public_port_, true)) return err;
  if (auto err = JoinCluster()) return err;
  control_ = std::make_shared<ControlPort>(
      opts_, stats_, registry_, admission_, pairing_, tls_on_,
      PublicAddress{public_tls() ? "https" : "http", public_port_}, cluster_);
  if (opts_->inspect && opts_->route_by_host) {
    InspectLimits limits;
    limits.requests = std::max<std::size_t>(opts_->inspect_requests, 1);
    limits.total_bytes = opts_->inspect_memory;
    // One subdomain may hold what its requests hold at most, but not more than a quarter of the
    // total: a busy tenant does not push every other one's requests out.
    limits.subdomain_bytes = std::min<std::size_t>(
        limits.total_bytes / 4, limits.requests * (2 * limits.body_bytes + 4096));
    auto store = std::make_shared<InspectStore>(limits);
    Inspector::Settings settings;
    settings.base_domain = opts_->base_domain;
    settings.host_names = opts_->pairing.host_names;
    settings.session = opts_->inspect_session;
    inspector_ = std::make_shared<Inspector>(settings, store, registry_);
    if (cluster_) inspector_->UseCluster(std::make_shared<ClusterPeers>(cluster_));
    visitors_->UseInspector(store);
    control_->UseInspector(inspector_);
  }
  // The other nodes learn of a token pairing handed out here, and the browser that approved its
  // device (maybe on another node) is signed in to see its requests.
  pairing_->OnPaired([cluster = cluster_, inspector = inspector_](const std::string& device_key,
                                                                  const std::string& token) {
    const std::string digest = TokenDigestOf(token);
    if (cluster) {
      const auto now = WallClock::now();
      cluster->TokenIssued(IssuedToken{digest, now, now, ""}, device_key);
    }
    if (inspector) inspector->Paired(device_key, digest);
  });
  return {};
}

base::Error Server::JoinCluster() {
  const ClusterSettings& settings = opts_->cluster;
  if (!settings.On()) return {};
  if (!opts_->state_dir.empty()) {
    return base::Error(
        "a node of a cluster keeps its state in the cluster's store: leave out the "
        "state directory");
  }
  if (!opts_->route_by_host) return base::Error("a cluster routes visitors by name: not with raw");
  if (settings.node.empty()) return base::Error("a node of a cluster needs a name of its own");
  if (settings.peer_listen.empty()) {
    return base::Error("a node of a cluster needs an address for its peer port");
  }
  if (auto err = Bind(peer_acceptor_, settings.peer_listen, peer_port_, true)) return err;
  ClusterSettings mine = settings;
  if (mine.peer_address.empty()) {
    const auto [ep, err] = ParseListen(settings.peer_listen);
    if (err || ep.address().is_unspecified()) {
      return base::Error(
          "the peer port listens on every address: say which one the other "
          "nodes reach it at");
    }
    mine.peer_address = PeerText(tcp::endpoint(ep.address(), peer_port_));
  }
  auto [store, err] = etcd::Client::Make(hub_, etcd::Client::Options{settings.etcd});
  if (err) return err;
  // Pairing codes in the store too: a device may ask one node, be approved on a second and poll
  // a third.
  pairing_ = MakePairing(pairing::MakeEtcdStore(store, settings.prefix + "pairing/"));
  Cluster::Hooks hooks;
  // The hooks run on the hub; what they reach is the parts' own, behind their locks.
  std::weak_ptr<Server> weak = weak_from_this();
  hooks.fenced = [weak](std::string_view) {
    if (auto self = weak.lock()) self->control_->DisconnectAgents(true);
  };
  hooks.issued = [registry = registry_](const IssuedToken& token) { registry->AddIssued(token); };
  hooks.paired = [weak](const std::string& device, const std::string& digest) {
    // Set before the server runs, never changed afterwards.
    if (auto self = weak.lock(); self && self->inspector_) self->inspector_->Paired(device, digest);
  };
  hooks.revoked = [weak](const std::string& digest) {
    auto self = weak.lock();
    if (!self) return;
    bool found = false;
    auto agents = self->registry_->Revoke(TokenId(digest), found);
    if (found) self->control_->Disconnect(std::move(agents), "its token was revoked");
  };
  cluster_ = std::make_shared<Cluster>(hub_, std::move(mine), opts_->reserve, std::move(store),
                                       std::move(hooks));
  visitors_->UseCluster(cluster_);
  return {};
}

std::shared_ptr<asio::ssl::context> Server::Tls() const {
  std::lock_guard lock(tls_mu_);
  return tls_;
}

base::Error Server::Reload() {
  // Everything is read before anything changes: a reload that fails leaves all as it was.
  std::optional<TokenList> tokens;
  if (!opts_->tokens_file.empty()) {
    auto [list, err] = LoadTokensFile(opts_->tokens_file);
    if (err) return err;
    tokens = std::move(list);
  }
  std::shared_ptr<asio::ssl::context> ctx;
  if (tls_on_) {
    auto [loaded, err] = MakeServerTlsContext(opts_->tls_cert_file, opts_->tls_key_file);
    if (err) return err;
    ctx = std::move(loaded);
  }
  if (ctx) {
    std::lock_guard lock(tls_mu_);
    tls_ = std::move(ctx);
  }
  if (tokens) {
    control_->Disconnect(registry_->SetFileTokens(tokens->unbound, tokens->bound),
                         "its token is no longer in the tokens file");
  }
  return {};
}

void Server::Run() {
  admission_->Start();
  asio::co_spawn(hub_, AcceptLoop(control_acceptor_, true), RethrowBug);
  asio::co_spawn(hub_, AcceptLoop(public_acceptor_, false), RethrowBug);
  asio::co_spawn(hub_, GiveBackFreedMemory(kGiveBackEvery, kGiveBackStep), RethrowBug);
  if (cluster_) {
    cluster_->Start();
    asio::co_spawn(hub_, PeerAcceptLoop(), RethrowBug);
  }
}

asio::awaitable<void> Server::PeerAcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    co_await admission_->WaitForDescriptors();
    const asio::any_io_executor loop = loops_.Next();
    auto [ec, socket] = co_await peer_acceptor_.async_accept(loop, kUse);
    if (ec) {
      if (!peer_acceptor_.is_open()) co_return;
      accept_log_.Bit("descriptors", "Peer port: cannot accept: " + ec.message());
      asio::steady_timer pause(hub_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    asio::co_spawn(loop, ServePeer(std::move(socket)), RethrowBug);
  }
}

asio::awaitable<void> Server::ServePeer(tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code pec;
  const tcp::endpoint peer = socket.remote_endpoint(pec);
  // Only the nodes of the cluster may name a client for a connection: anyone else could make
  // limits and logs see whom they pleased.
  if (pec || !co_await cluster_->IsPeerNow(peer.address())) {
    stats_->Refused("not_a_peer");
    accept_log_.Bit("not_a_peer", "Peer port: refused " + (pec ? "?" : PeerText(peer)) +
                                      ": not a node of the cluster");
    co_return;
  }
  {
    // The inspector's queries start with a word; a visitor passed on, with the PROXY header.
    std::array<char, 1> first{};
    base::Deadline deadline(socket.get_executor(), opts_->head_timeout, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(first), tcp::socket::message_peek, kUse);
    if (ec || n == 0) co_return;
    if (first[0] == kInspectQuery[0]) {
      deadline.Disarm();
      co_await ServeInspectQuery(std::move(socket));
      co_return;
    }
  }
  // The header, and not a byte past it: the rest is the visitor's, read by the visitor path.
  std::array<std::uint8_t, net::kProxyV2MaxSize> header{};
  std::size_t have = 0;
  net::ProxyV2 parsed;
  {
    base::Deadline deadline(socket.get_executor(), opts_->head_timeout, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    while (parsed.status == net::ProxyV2::Status::kNeedMore) {
      auto [ec, n] = co_await asio::async_read(
          socket, asio::buffer(header.data() + have, parsed.size - have), kUse);
      if (ec) co_return;
      have += n;
      parsed = net::ParseProxyV2(std::span(header.data(), have));
    }
  }
  if (parsed.status != net::ProxyV2::Status::kOk || parsed.local) co_return;
  // Admitted as the client it carries: the owner's limits count the real client.
  auto cut = [fd = socket.native_handle()] { ::shutdown(fd, SHUT_RDWR); };
  const auto loop = socket.get_executor();
  Ticket ticket =
      admission_->AdmitVisitor(Arrival{SourceKey(parsed.client.address()), false}, loop, cut);
  auto record = visitors_->NewRecord(PeerText(peer));
  co_await visitors_->Serve(std::move(socket), std::move(ticket), std::move(record), parsed.client);
}

asio::awaitable<void> Server::ServeInspectQuery(tcp::socket socket) {
  std::string line;
  {
    base::Deadline deadline(socket.get_executor(), opts_->head_timeout, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [ec, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(line, kMaxInspectQuery), '\n', kUse);
    if (ec || !inspector_ || !line.starts_with(kInspectQuery)) co_return;
    line.resize(n - 1);
  }
  std::string answer = co_await inspector_->AnswerPeer(line.substr(kInspectQuery.size()));
  base::Deadline deadline(socket.get_executor(), kReplyLimit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), kUse);
  if (wec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void Server::CloseListeners() {
  boost::system::error_code ignored;
  control_acceptor_.close(ignored);
  public_acceptor_.close(ignored);
  admission_->Close();
}

void Server::Stop() {
  // The acceptors belong to the server's loop, where their tasks run.
  asio::dispatch(hub_, [self = shared_from_this()] {
    self->CloseListeners();
    // Open through a drain: other nodes pass on visitors of this node's agents until they go.
    boost::system::error_code ignored;
    self->peer_acceptor_.close(ignored);
  });
  DisconnectAgents(false);
  if (cluster_) cluster_->Stop();
}

asio::awaitable<void> Server::Drain() {
  auto self = shared_from_this();
  if (draining_) co_return;
  draining_ = true;
  CloseListeners();
  // Agents learn that no new streams will come; the streams they carry go on.
  control_->GoAway();
  if (VisitorCount() > 0) {
    base::Log("Draining: waiting for " + std::to_string(VisitorCount()) +
              " visitor connections to finish");
    co_await admission_->WaitForNoVisitors(std::chrono::steady_clock::now() + opts_->drain);
  }
  if (VisitorCount() > 0) {
    // Cut, never closed as if complete: a visitor must not take half an answer for all of it.
    base::Log("Drain time over: cutting " + std::to_string(VisitorCount()) +
              " visitor connections");
    visitors_->CutAll();
    co_await admission_->WaitForNoVisitors(std::chrono::steady_clock::now() +
                                           std::chrono::seconds(1));
  }
  Stop();
  // The sessions see their connections cut and end; once the registry says the last has gone,
  // the loops can stop with no session left suspended.
  (void)co_await registry_->WaitForNoAgents(std::chrono::steady_clock::now() + kAgentsEndWithin);
  // Their subdomains are reserved now; that goes to disk (or the store) before the process
  // ends, and the node's own keys go at once rather than when its lease runs out.
  FlushState();
  if (cluster_) co_await cluster_->Leave();
}

void Server::FlushState() {
  if (keeper_) (void)keeper_->Flush();
}

asio::any_io_executor Server::LoopFor(bool control) {
  // A visitor is best served on its agent's loop: forwarding across loops costs more than it
  // spreads (see VisitorPath::Join). With one agent, which is the common case, that loop is
  // known before the request head names the agent. Otherwise visitors, like agents, are dealt
  // to the loops in turn: a plain one moves to its agent's loop once routed, a TLS one stays.
  if (!control && loops_.size() > 1) {
    if (auto sole = registry_->Sole()) return sole->ex;
  }
  return loops_.Next();
}

asio::awaitable<void> Server::AcceptLoop(tcp::acceptor& acceptor, bool control) {
  auto self = shared_from_this();
  for (;;) {
    if (!control) co_await admission_->WaitForDescriptors();
    // Every connection gets a loop: its socket, timers and tasks live there.
    const asio::any_io_executor loop = LoopFor(control);
    auto [ec, socket] = co_await acceptor.async_accept(loop, kUse);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Out of descriptors, most likely: give connections a moment to end instead of spinning.
      accept_log_.Bit("descriptors", std::string(control ? "Agents'" : "Visitors'") +
                                         " port: cannot accept: " + ec.message());
      asio::steady_timer pause(hub_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    // Cutting a connection in its opening phase: its pending read (or handshake) ends at once.
    // The descriptor is still the connection's (see OpeningTable::Enter).
    auto cut = [fd = socket.native_handle()] { ::shutdown(fd, SHUT_RDWR); };
    boost::system::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    Arrival from{pec ? "?" : SourceKey(peer.address()),
                 !pec && opts_->trusted_proxies.Contains(peer.address())};
    Ticket ticket = control ? admission_->AdmitControl(from, loop, cut)
                            : admission_->AdmitVisitor(from, loop, cut);
    if (tls_on_ && (control || opts_->public_tls)) {
      asio::co_spawn(loop, ServeTls(std::move(socket), control, std::move(ticket)), RethrowBug);
    } else if (control) {
      asio::co_spawn(loop, control_->Serve(std::move(socket), std::move(ticket)), RethrowBug);
    } else {
      asio::co_spawn(loop, visitors_->Serve(std::move(socket), std::move(ticket)), RethrowBug);
    }
  }
}

asio::awaitable<void> Server::ServeTls(tcp::socket socket, bool control, Ticket ticket_in) {
  auto self = shared_from_this();
  // Declared after self, so that a frame destroyed with its io_context gives back its places
  // (and ends its access line) while what they count in still exists.
  Ticket ticket = std::move(ticket_in);
  // A visitor's record starts before the handshake, so a failed one is logged too.
  std::unique_ptr<VisitorRecord> record;
  if (!control) record = visitors_->NewRecord(PeerOf(socket));
  // The connection keeps the context it started with: a reload meanwhile changes new ones only.
  const std::shared_ptr<asio::ssl::context> ctx = Tls();
  TlsSocket tls(std::move(socket), *ctx);
  {
    // A visitor's handshake and request head share one deadline; an agent has the same time for
    // its handshake and upgrade.
    auto& lowest = tls.next_layer();
    const auto left = std::max<std::chrono::steady_clock::duration>(
        ticket.deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    base::Deadline deadline(lowest.get_executor(), left, [&lowest] {
      boost::system::error_code ignored;
      lowest.close(ignored);
    });
    // Someone who typed http:// for this port gets told so, rather than an empty reply: a TLS
    // client's first byte is a handshake record (22), an HTTP request starts with a letter.
    auto [wec] = co_await lowest.async_wait(tcp::socket::wait_read, kUse);
    std::uint8_t first = 0;
    if (!wec && ::recv(lowest.native_handle(), &first, 1, MSG_PEEK) == 1 && first >= 'A' &&
        first <= 'Z') {
      if (record) record->Refuse("plain_http");
      if (control) stats_->Refused("plain_http");
      co_await Reply(lowest, 400, "Bad Request",
                     "this port speaks HTTPS: use an https:// address\n");
      co_return;
    }
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) {
      if (record) record->Refuse(ticket.opening.Shed() ? "head_shed" : "tls_handshake");
      if (control && ticket.opening.Shed()) stats_->Refused("control_shed");
      co_return;
    }
  }
  if (control) {
    co_await control_->Serve(std::move(tls), std::move(ticket));
  } else {
    co_await visitors_->Serve(std::move(tls), std::move(ticket), std::move(record));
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
  // Stop cuts every agent's connection: their sessions see it and end, so that no session is
  // left suspended (and holding itself) when the loops stop. The registry says when the last
  // has gone.
  std::promise<void> gone;
  asio::post(server_->executor(), [&] {
    server_->Stop();
    asio::co_spawn(
        server_->executor(),
        [&]() -> asio::awaitable<void> {
          (void)co_await server_->WaitForNoAgents(std::chrono::steady_clock::now() +
                                                  kAgentsEndWithin);
          gone.set_value();
        },
        RethrowBug);
  });
  gone.get_future().wait();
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
