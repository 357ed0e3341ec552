#include "internal/server/visitor/visitor.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <type_traits>

#include "internal/base/async/deadline.hpp"
#include "internal/base/quote.hpp"
#include "internal/net/join.hpp"
#include "internal/net/proxy_protocol.hpp"
#include "internal/net/socket_stream.hpp"
#include "internal/server/admission/refuse.hpp"
#include "internal/server/http/head.hpp"
#include "internal/server/http/reply.hpp"
#include "internal/server/http/subdomain.hpp"
#include "internal/server/visitor/session_side.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A node of the cluster that does not answer within this is taken as gone.
constexpr auto kRelayConnectLimit = std::chrono::seconds(3);
// How long a visitor waits for an agent whose handshake is being answered.
constexpr auto kArrivalWait = std::chrono::milliseconds(500);

template <class T>
asio::awaitable<void> DropThere(std::shared_ptr<T> p) {
  p.reset();
  co_return;
}
}  // namespace

VisitorPath::VisitorPath(std::shared_ptr<const Options> opts, std::shared_ptr<Stats> stats,
                         std::shared_ptr<Registry> registry, std::shared_ptr<Admission> admission)
    : opts_(std::move(opts)),
      stats_(std::move(stats)),
      registry_(std::move(registry)),
      admission_(std::move(admission)) {}

std::unique_ptr<VisitorRecord> VisitorPath::NewRecord(std::string peer) {
  return std::make_unique<VisitorRecord>(*stats_, std::move(peer), opts_->access_log,
                                         &access_refusals_);
}

void VisitorPath::CutAll() {
  std::vector<std::shared_ptr<IdleWatch>> watches;
  {
    std::lock_guard lock(mu_);
    watches.assign(watches_.begin(), watches_.end());
  }
  // Each on its connection's loop, where its sides are used.
  for (const auto& watch : watches) asio::post(watch->executor(), [watch] { watch->Cut(); });
}

template <class Stream>
asio::awaitable<void> VisitorPath::Serve(Stream stream, Ticket ticket_in,
                                         std::unique_ptr<VisitorRecord> record_in,
                                         std::optional<tcp::endpoint> relayed_from) {
  auto self = shared_from_this();
  // Declared after self, so that a frame destroyed with its io_context gives back its places
  // (and ends its access line) while what they count in still exists.
  Ticket ticket = std::move(ticket_in);
  std::unique_ptr<VisitorRecord> record = std::move(record_in);
  // The connection's far end, asked once: the access line, the limits and routing all use it.
  // A visitor passed on by another node comes with its record and client: nothing to ask.
  boost::system::error_code pec;
  const tcp::endpoint direct =
      relayed_from && record ? tcp::endpoint() : Lowest(stream).remote_endpoint(pec);
  if (!record) record = NewRecord(pec ? "?" : PeerText(direct));
  // Visitors whose request head is still arriving (each holding up to kMaxHead) are counted in
  // total and per source address: see Admission.
  if (co_await RefuseIfNeeded(stream, ticket)) {
    record->RefusedAndCounted(ticket.refused.reason);
    co_return;
  }
  tcp::endpoint client = relayed_from ? *relayed_from : direct;
  if (relayed_from) {
    record->SetPeer(PeerText(client));
    record->SetSource(SourceKey(client.address()));
  } else {
    record->SetSource(pec ? "?" : SourceKey(direct.address()));
  }
  std::string head;
  std::string relay_to;
  std::shared_ptr<Agent> agent =
      co_await Route(stream, ticket, head, *record, relayed_from.has_value(), relay_to, client);
  if (!relay_to.empty()) {
    co_await Relay(stream, relay_to, std::move(head), *record, client);
    co_return;
  }
  if (!agent) co_return;
  co_await Join(stream, *agent, std::move(head), *record);
  // The agent (and with it, maybe the last hold on its session) goes on the session's loop,
  // where the session's own tasks may still be finishing the step that let theirs go.
  const asio::any_io_executor session_ex = agent->ex;
  co_await asio::co_spawn(session_ex, DropThere(std::move(agent)), asio::use_awaitable);
}

template <class Stream>
asio::awaitable<std::shared_ptr<Agent>> VisitorPath::Route(Stream& stream, Ticket& ticket,
                                                           std::string& head, VisitorRecord& record,
                                                           bool relayed, std::string& relay_to,
                                                           tcp::endpoint& visitor) {
  if (!opts_->route_by_host) {
    // Raw TCP services: every connection goes to the most recent agent, bytes untouched.
    auto agent = registry_->Latest();
    if (!agent) {
      record.Refuse("no_agent");
      co_return nullptr;
    }
    record.SetSubdomain(agent->subdomain);
    co_return agent;
  }
  HeadResult read = co_await ReadRequestHead(stream, head, kMaxHead, ticket.deadline);
  ticket.ReleaseHead();
  switch (read.status) {
    case HeadStatus::kOk: break;
    case HeadStatus::kTooLarge:
      record.Refuse("head_too_large");
      co_await Reply(stream, 400, "Bad Request", "request header too large\n");
      co_return nullptr;
    case HeadStatus::kMalformed:
      record.Refuse("head_malformed");
      co_await Reply(stream, 400, "Bad Request", read.fields.error + "\n");
      co_return nullptr;
    case HeadStatus::kTimeout:
      record.Refuse("head_timeout");
      co_await Reply(stream, 408, "Request Timeout", "request header not received in time\n");
      co_return nullptr;
    case HeadStatus::kClosed:
      if (ticket.opening.Shed()) {
        record.Refuse("head_shed");  // cut to make room for another source
      } else {
        record.EndAs("reset_by_visitor");  // gone before its request was complete
      }
      co_return nullptr;
  }
  const std::string host = read.fields.Host();
  // A relayed visitor's client came in its PROXY header; the node that read it has applied its
  // trusted proxies already.
  if (!relayed && !opts_->trusted_proxies.Empty()) {
    boost::system::error_code pec;
    const asio::ip::address from = Lowest(stream).remote_endpoint(pec).address();
    if (!pec && opts_->trusted_proxies.Contains(from)) {
      // The access line and the per-address limits see the client the operator's proxy speaks
      // for. Every X-Forwarded-For line counts: a proxy may append a line of its own after the
      // one the client wrote.
      const asio::ip::address client =
          opts_->trusted_proxies.ClientOf(from, read.fields.List("x-forwarded-for"));
      record.SetPeer(client.to_string());
      record.SetSource(SourceKey(client));
      visitor = tcp::endpoint(client, 0);
    }
  }
  const std::string subdomain = SubdomainOf(host, opts_->base_domain);
  record.SetSubdomain(subdomain);
  if (subdomain.empty()) {
    record.Refuse("no_subdomain");
    co_await Reply(stream, 502, "Bad Gateway",
                   "host " + base::QuoteCut(host) + " names no subdomain of " +
                       base::Quote(opts_->base_domain) + "\n");
    co_return nullptr;
  }
  auto agent = registry_->Find(subdomain);
  // The agent may have its handshake's answer already while its session is still being set
  // up here: a visitor that comes in that moment waits for it a little rather than being told
  // that no agent is there.
  if (!agent && registry_->Arriving(subdomain)) {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (auto until = std::chrono::steady_clock::now() + kArrivalWait;
         !agent && registry_->Arriving(subdomain) && std::chrono::steady_clock::now() < until;
         agent = registry_->Find(subdomain)) {
      wait.expires_after(std::chrono::milliseconds(1));
      co_await wait.async_wait(asio::use_awaitable);
    }
  }
  if (!agent && cluster_ && !relayed) {
    relay_to = co_await cluster_->OwnerPeer(subdomain);
    if (!relay_to.empty()) co_return nullptr;
  }
  if (!agent) {
    record.Refuse("no_agent");
    co_await Reply(stream, 502, "Bad Gateway",
                   "no agent is connected for subdomain " + base::QuoteCut(subdomain) + "\n");
  }
  co_return agent;
}

asio::awaitable<void> VisitorPath::JoinMoved(tcp::socket::native_handle_type fd, tcp protocol,
                                             const Agent& agent, std::string head,
                                             VisitorRecord& record) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    record.Refuse("tunnel_failed");
    co_return;
  }
  co_await Join(socket, agent, std::move(head), record);
}

template <class Stream>
asio::awaitable<void> VisitorPath::Join(Stream& stream, const Agent& agent, std::string head,
                                        VisitorRecord& record) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // A plain visitor's socket moves to its agent's loop: forwarding then never crosses loops,
    // which costs far more than it spreads. (A TLS visitor stays where it is, so that TLS work
    // spreads over the loops; its stream is reached across them.)
    if (agent.ex != co_await asio::this_coro::executor) {
      boost::system::error_code ec;
      const tcp protocol = stream.local_endpoint(ec).protocol();
      if (!ec) {
        const auto fd = stream.release(ec);
        if (!ec) {
          co_await asio::co_spawn(agent.ex, JoinMoved(fd, protocol, agent, std::move(head), record),
                                  asio::use_awaitable);
          co_return;
        }
      }
      // The socket stays here: the stream is reached across loops instead.
    }
  }
  AgentPlaces places = admission_->AdmitToAgent(agent.subdomain, record.Source());
  if (!places.Admitted()) {
    if (opts_->route_by_host) {
      co_await Reply(stream, places.refused.status, places.refused.reason_phrase,
                     places.refused.body);
    }
    record.RefusedAndCounted(places.refused.reason);
    co_return;
  }

  auto [tunnel_stream, err] =
      co_await asio::co_spawn(agent.ex, agent.session->Open(), asio::use_awaitable);
  if (base::Is(err, multiplex::Errc::kStreamLimit)) {
    // The agent holds as many streams as it takes: one more would only be reset on arrival.
    record.Refuse("streams_per_agent");
    if (opts_->route_by_host) {
      co_await Reply(stream, 503, "Service Unavailable",
                     "too many streams open to subdomain " + base::Quote(agent.subdomain) + "\n");
    }
    co_return;
  }
  if (err) {
    record.Refuse("tunnel_failed");
    if (opts_->route_by_host) {
      co_await Reply(stream, 502, "Bad Gateway",
                     "the tunnel to subdomain " + base::Quote(agent.subdomain) + " failed\n");
    }
    co_return;
  }
  // A visitor on the session's own loop uses the stream directly; one on another loop reaches
  // it there.
  std::shared_ptr<SessionSide> remote;
  std::shared_ptr<net::DuplexStream> agent_side;
  if (agent.ex == co_await asio::this_coro::executor) {
    agent_side = LocalSide(std::move(tunnel_stream));
  } else {
    remote = std::make_shared<SessionSide>(std::move(tunnel_stream), agent.ex);
    agent_side = remote;
  }
  auto release = [&remote]() -> asio::awaitable<void> {
    if (remote) co_await remote->Release();
  };
  // The bytes read to find the Host go first; the stream's window (far above kMaxHead) takes
  // them without waiting for the agent.
  if (!head.empty()) {
    auto w = co_await agent_side->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    if (w.err) {
      // The stream failed before the join began (the agent reset it): the visitor is cut off
      // as the join would cut it off, never ended as if an answer were complete.
      co_await agent_side->Close();
      co_await release();
      net::AbortConnection(Lowest(stream));
      record.EndAs("reset_by_agent");
      co_return;
    }
    record.CountToAgent(head.size());
  }
  // The stream first: the visitor's side (b) ending cleanly ends the stream's sending side at
  // once, and its failure (reading or writing) resets the stream; the agent's side (a) ending
  // half-closes the visitor's connection, or resets it when the stream failed.
  net::JoinOptions join;
  join.a_error_aborts_a = true;
  // The watch ends the connection once no byte moves either way for the idle time, or when a
  // drain runs out of time; IdleFired() tells the first apart.
  auto watch = std::make_shared<IdleWatch>(co_await asio::this_coro::executor, opts_->idle_timeout);
  watch->SetSendTimeout(opts_->send_timeout, Lowest(stream).native_handle());
  {
    std::lock_guard lock(mu_);
    watches_.insert(watch);
  }
  auto visitor_side = std::make_shared<CountingStream>(
      std::make_shared<net::SocketStream<Stream>>(std::move(stream)), record);
  // Each request of the connection and its response, followed as they go by: a line each, and
  // a record for the inspector.
  std::optional<HttpFollower> follower;
  if (opts_->route_by_host && (record.Logs() || inspect_)) {
    HttpFollower::Settings settings;
    if (inspect_) {
      settings.capture = inspect_->limits().body_bytes;
      settings.budget = inspect_.get();
    }
    follower.emplace(
        settings, [&record, &agent, store = inspect_.get()](std::unique_ptr<HttpExchange> x) {
          record.Exchanged(*x);
          if (store != nullptr) {
            store->Add(agent.subdomain, agent.token_digest, record.Peer(), std::move(x));
          }
        });
    visitor_side->Follow(&*follower);
  }
  if (opts_->route_by_host) {
    visitor_side->AnswerIfSilent(ReplyText(502, "Bad Gateway",
                                           "the agent for subdomain " +
                                               base::Quote(agent.subdomain) +
                                               " could not reach its local service\n"));
  }
  if (follower)
    follower->FromClient(
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  head = std::string();
  net::JoinResult ended = co_await JoinWatched(agent_side, visitor_side, watch, join);
  {
    std::lock_guard lock(mu_);
    watches_.erase(watch);
  }
  if (follower) {
    follower->End(net::CleanEnd(ended.a_to_b));
    visitor_side->Follow(nullptr);
  }
  co_await release();
  record.EndAs(watch->IdleFired()                ? "idle"
               : watch->SendFired()              ? "send_timeout"
               : visitor_side->AnsweredSilence() ? "local_unreachable"
                                                 : OutcomeOf(ended));
}

template <class Stream>
asio::awaitable<void> VisitorPath::Relay(Stream& stream, const std::string& peer, std::string head,
                                         VisitorRecord& record, const tcp::endpoint& client) {
  const auto ex = co_await asio::this_coro::executor;
  auto refuse = [&]() -> asio::awaitable<void> {
    record.Refuse("relay_failed");
    co_await Reply(stream, 502, "Bad Gateway",
                   "the node serving subdomain " + base::QuoteCut(record.Subdomain()) +
                       " cannot be reached\n");
  };
  tcp::endpoint to;
  {
    const auto colon = peer.rfind(':');
    std::string host = colon == std::string::npos ? "" : peer.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    const int port = colon == std::string::npos ? 0 : std::atoi(peer.c_str() + colon + 1);
    if (ec || port <= 0 || port > 65535) {
      co_await refuse();
      co_return;
    }
    to = tcp::endpoint(address, static_cast<std::uint16_t>(port));
  }
  tcp::socket upstream(ex);
  {
    base::Deadline deadline(ex, kRelayConnectLimit, [&upstream] {
      boost::system::error_code ignored;
      upstream.close(ignored);
    });
    auto [ec] = co_await upstream.async_connect(to, kUse);
    if (ec) {
      co_await refuse();
      co_return;
    }
  }
  boost::system::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  boost::system::error_code lec;
  const tcp::endpoint reached = Lowest(stream).local_endpoint(lec);
  // The header and the request head in one write: the owner reads the header, then serves the
  // rest as a visitor of its own.
  std::string first = net::ProxyV2Header(client, reached) + head;
  head = std::string();
  {
    auto [wec, n] = co_await asio::async_write(upstream, asio::buffer(first), kUse);
    if (wec) {
      co_await refuse();
      co_return;
    }
  }
  record.CountToAgent(
      first.size() -
      net::ParseProxyV2(
          std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()))
          .size);
  net::JoinOptions join;
  join.a_error_aborts_a = true;
  auto watch = std::make_shared<IdleWatch>(ex, opts_->idle_timeout);
  watch->SetSendTimeout(opts_->send_timeout, Lowest(stream).native_handle());
  {
    std::lock_guard lock(mu_);
    watches_.insert(watch);
  }
  auto owner_side = std::make_shared<net::SocketStream<tcp::socket>>(std::move(upstream));
  auto visitor_side = std::make_shared<CountingStream>(
      std::make_shared<net::SocketStream<Stream>>(std::move(stream)), record);
  net::JoinResult ended = co_await JoinWatched(owner_side, visitor_side, watch, join);
  {
    std::lock_guard lock(mu_);
    watches_.erase(watch);
  }
  record.EndAs(watch->IdleFired()   ? "idle"
               : watch->SendFired() ? "send_timeout"
                                    : OutcomeOf(ended));
}

template asio::awaitable<void> VisitorPath::Serve(tcp::socket, Ticket,
                                                  std::unique_ptr<VisitorRecord>,
                                                  std::optional<tcp::endpoint>);
template asio::awaitable<void> VisitorPath::Serve(TlsSocket, Ticket, std::unique_ptr<VisitorRecord>,
                                                  std::optional<tcp::endpoint>);

}  // namespace tunnel::server
