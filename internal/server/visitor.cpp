// The visitors' port: read the request head, route it by Host to an agent, open a stream on
// that agent's session and join the two.
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/net/join.hpp"
#include "internal/net/socket_stream.hpp"
#include "internal/server/host.hpp"
#include "internal/server/serve.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
asio::awaitable<void> ResetIfAlive(std::weak_ptr<multiplex::Stream> s) {
  if (auto locked = s.lock()) co_await locked->Reset();
}

// The stream as the join sees it. Only the agent's FIN is a complete answer: reads that end
// without it (the session died, the close timer gave up on the agent) count as a failure, so
// the visitor is reset rather than handed what looks like the whole answer. A visitor that
// fails resets the stream, so the agent's service sees a failure too, not a finished request.
std::shared_ptr<net::DuplexStream> AgentSide(std::shared_ptr<multiplex::Stream> s) {
  std::weak_ptr weak(s);
  auto cut = [weak] {
    auto locked = weak.lock();
    return locked && !locked->PeerFinished();
  };
  auto reset = [weak] { return ResetIfAlive(weak); };
  return std::make_shared<net::HalfCloseView>(std::move(s), cut, reset);
}
}  // namespace

template <class Stream>
asio::awaitable<void> Server::ServeVisitor(Stream stream, Admission admission_in,
                                           std::unique_ptr<VisitorRecord> record_in) {
  auto self = shared_from_this();
  // Declared after self, so that a frame destroyed with its io_context gives back its places in
  // the server's counters (and ends its access line) while the server still exists.
  Admission admission = std::move(admission_in);
  std::unique_ptr<VisitorRecord> record = std::move(record_in);
  if (!record) {
    record = std::make_unique<VisitorRecord>(stats_, PeerOf(Lowest(stream)), opts_.access_log);
  }
  // Visitors whose request head is still arriving (each holding up to kMaxHead) are counted in
  // total and per source address: see Admit.
  if (co_await RefuseIfNeeded(stream, admission)) {
    record->RefusedAndCounted(admission.refusal);
    co_return;
  }
  std::string head;
  std::shared_ptr<Agent> agent;
  if (opts_.route_by_host) {
    auto [status, host] = co_await ReadRequestHead(stream, head, kMaxHead, opts_.head_timeout);
    admission.ReleaseHead();
    if (status == HeadStatus::kTooLarge) {
      record->Refuse("head_too_large");
      co_await Reply(stream, 400, "Bad Request", "request header too large\n");
      co_return;
    }
    if (status == HeadStatus::kTimeout) {
      record->Refuse("head_timeout");
      co_await Reply(stream, 408, "Request Timeout", "request header not received in time\n");
      co_return;
    }
    if (status != HeadStatus::kOk) {
      record->EndAs("reset_by_visitor");  // gone before its request was complete
      co_return;
    }
    if (!opts_.trusted_proxies.Empty()) {
      boost::system::error_code pec;
      const asio::ip::address from = Lowest(stream).remote_endpoint(pec).address();
      if (!pec && opts_.trusted_proxies.Contains(from)) {
        // The access line names the client the operator's proxy speaks for.
        record->SetPeer(
            opts_.trusted_proxies.ClientOf(from, HeaderValue(head, "X-Forwarded-For")).to_string());
      }
    }
    std::string subdomain = SubdomainOf(host, opts_.base_domain);
    record->SetSubdomain(subdomain);
    if (subdomain.empty()) {
      record->Refuse("no_subdomain");
      co_await Reply(stream, 502, "Bad Gateway",
                     "host " + base::Quote(host) + " names no subdomain of " +
                         base::Quote(opts_.base_domain) + "\n");
      co_return;
    }
    agent = FindAgent(subdomain);
    if (!agent) {
      record->Refuse("no_agent");
      co_await Reply(stream, 502, "Bad Gateway",
                     "no agent is connected for subdomain " + base::Quote(subdomain) + "\n");
      co_return;
    }
  } else {
    agent = latest_;
    if (!agent || !agent->session) {
      record->Refuse("no_agent");
      co_return;
    }
    record->SetSubdomain(agent->subdomain);
  }
  KeyedCounter::Slot agent_slot = co_await AdmitToAgent(stream, *agent);
  if (!agent_slot) {
    record->RefusedAndCounted("visitors_per_agent");
    co_return;
  }

  auto [tunnel_stream, err] = co_await agent->session->Open();
  if (err) {
    record->Refuse("tunnel_failed");
    if (opts_.route_by_host) {
      co_await Reply(stream, 502, "Bad Gateway",
                     "the tunnel to subdomain " + base::Quote(agent->subdomain) + " failed\n");
    }
    co_return;
  }
  // The bytes read to find the Host go first; the stream's window (far above kMaxHead) takes
  // them without waiting for the agent.
  if (!head.empty()) {
    auto w = co_await tunnel_stream->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    if (w.err) {
      // The stream failed before the join began (the agent reset it): the visitor is cut off
      // as the join would cut it off, never ended as if an answer were complete.
      co_await tunnel_stream->Close();
      net::AbortConnection(Lowest(stream));
      record->EndAs("reset_by_agent");
      co_return;
    }
    record->CountToAgent(head.size());
    head = std::string();
  }
  // The stream first: the visitor's side (b) ending cleanly ends the stream's sending side at
  // once, and its failure (reading or writing) resets the stream; the agent's side (a) ending
  // half-closes the visitor's connection, or resets it when the stream failed.
  net::JoinOptions join;
  join.a_error_aborts_a = true;
  // The watch ends the connection once no byte moves either way for the idle time, or when a
  // drain runs out of time; IdleFired() tells the first apart.
  auto watch = std::make_shared<IdleWatch>(ex_, opts_.idle_timeout);
  watches_.insert(watch);
  net::JoinResult ended = co_await JoinWatched(
      AgentSide(std::move(tunnel_stream)),
      std::make_shared<CountingStream>(
          std::make_shared<net::SocketStream<Stream>>(std::move(stream)), *record),
      watch, join);
  watches_.erase(watch);
  record->EndAs(watch->IdleFired() ? "idle" : OutcomeOf(ended));
}

template asio::awaitable<void> Server::ServeVisitor(tcp::socket, Admission,
                                                    std::unique_ptr<VisitorRecord>);
template asio::awaitable<void> Server::ServeVisitor(TlsSocket, Admission,
                                                    std::unique_ptr<VisitorRecord>);

}  // namespace tunnel::server
