// The visitors' port: read the request head, route it by Host to an agent, open a stream on
// that agent's session and join the two.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <type_traits>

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
// Only the agent's FIN is a complete answer: a read that ends without it (the session died,
// the close timer gave up on the agent) counts as a failure, so the visitor is reset rather
// than handed what looks like the whole answer.
base::IoResult CutShortUnlessFinished(const multiplex::Stream& s, base::IoResult r) {
  if (r.n == 0 && base::Is(r.err, base::Errc::kEof) && !s.PeerFinished()) r.err = base::ErrClosed();
  return r;
}

asio::awaitable<void> ResetIfAlive(std::weak_ptr<multiplex::Stream> s) {
  if (auto locked = s.lock()) co_await locked->Reset();
}

// The agent's stream as the join sees it when the visitor's connection lives on the session's
// own loop. A visitor that fails resets the stream, so the agent's service sees a failure too,
// not a finished request.
std::shared_ptr<net::DuplexStream> LocalSide(std::shared_ptr<multiplex::Stream> s) {
  std::weak_ptr weak(s);
  auto cut = [weak] {
    auto locked = weak.lock();
    return locked && !locked->PeerFinished();
  };
  auto reset = [weak] { return ResetIfAlive(weak); };
  return std::make_shared<net::HalfCloseView>(std::move(s), cut, reset);
}

// The agent's stream as the join on another loop sees it. The stream belongs to its session's
// loop: every call runs there and the visitor's side resumes on its own loop, so the visitor's
// socket work (and its TLS) runs beside the session's instead of after it. Close ends our
// sending side (FIN); Abort resets the stream.
//
// Reading is in place: the views point into the stream's buffer, which only Consume changes
// where they point (the session appends behind them). Consume is kept and done on the session's
// loop with the next Peek, so forwarding crosses loops once per run of bytes, not twice.
class SessionSide final : public net::DuplexStream {
 public:
  SessionSide(std::shared_ptr<multiplex::Stream> s, asio::any_io_executor session)
      : s_(std::move(s)), session_(std::move(session)) {}

  // Lets the stream go on the session's loop: a stream that goes gives its buffers back to its
  // session. Called once the join is over; a late call on this side then finds no stream.
  asio::awaitable<void> Release() {
    return asio::co_spawn(session_, ReleaseThere(std::move(s_)), asio::use_awaitable);
  }

  asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override {
    return asio::co_spawn(session_, ReadThere(s_, buf, std::exchange(unconsumed_, 0)),
                          asio::use_awaitable);
  }
  bool ReadsInPlace() const override { return true; }
  asio::awaitable<base::IoResult> Peek(std::span<std::span<const std::uint8_t>> views) override {
    return asio::co_spawn(session_, PeekThere(s_, views, std::exchange(unconsumed_, 0)),
                          asio::use_awaitable);
  }
  asio::awaitable<base::Error> Consume(std::size_t n) override {
    unconsumed_ += n;
    co_return base::Error();
  }
  asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override {
    return asio::co_spawn(session_, WriteThere(s_, buf), asio::use_awaitable);
  }
  asio::awaitable<void> CloseWrite() override { return Close(); }
  asio::awaitable<void> Close() override {
    return asio::co_spawn(session_, CloseThere(s_), asio::use_awaitable);
  }
  asio::awaitable<void> Abort() override {
    return asio::co_spawn(session_, ResetThere(s_), asio::use_awaitable);
  }

 private:
  using StreamPtr = std::shared_ptr<multiplex::Stream>;

  static asio::awaitable<base::Error> ConsumeThere(const StreamPtr& s, std::size_t n) {
    if (n == 0) co_return base::Error();
    co_return co_await s->Consume(n);
  }
  static asio::awaitable<base::IoResult> ReadThere(StreamPtr s, std::span<std::uint8_t> buf,
                                                   std::size_t consumed) {
    if (!s) co_return base::IoResult{0, base::ErrClosed()};
    if (auto err = co_await ConsumeThere(s, consumed)) co_return base::IoResult{0, err};
    co_return CutShortUnlessFinished(*s, co_await s->Read(buf));
  }
  static asio::awaitable<base::IoResult> PeekThere(StreamPtr s,
                                                   std::span<std::span<const std::uint8_t>> views,
                                                   std::size_t consumed) {
    if (!s) co_return base::IoResult{0, base::ErrClosed()};
    if (auto err = co_await ConsumeThere(s, consumed)) co_return base::IoResult{0, err};
    co_return CutShortUnlessFinished(*s, co_await s->Peek(views));
  }
  static asio::awaitable<base::IoResult> WriteThere(StreamPtr s,
                                                    std::span<const std::uint8_t> buf) {
    if (!s) co_return base::IoResult{0, base::ErrClosed()};
    co_return co_await s->Write(buf);
  }
  static asio::awaitable<void> CloseThere(StreamPtr s) {
    if (s) co_await s->Close();
  }
  static asio::awaitable<void> ResetThere(StreamPtr s) {
    if (s) co_await s->Reset();
  }
  static asio::awaitable<void> ReleaseThere(StreamPtr s) {
    s.reset();
    co_return;
  }

  StreamPtr s_;
  asio::any_io_executor session_;
  std::size_t unconsumed_ = 0;  // consumed here, not yet on the session's loop
};

template <class T>
asio::awaitable<void> DropThere(std::shared_ptr<T> p) {
  p.reset();
  co_return;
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
    record = std::make_unique<VisitorRecord>(stats_, PeerOf(Lowest(stream)), opts_.access_log,
                                             &access_refusals_);
  }
  // Visitors whose request head is still arriving (each holding up to kMaxHead) are counted in
  // total and per source address: see Admit.
  if (co_await RefuseIfNeeded(stream, admission)) {
    record->RefusedAndCounted(admission.refusal);
    co_return;
  }
  std::string head;
  std::shared_ptr<Agent> agent;
  record->SetSource(SourceKeyOf(Lowest(stream)));
  if (opts_.route_by_host) {
    HeadResult read = co_await ReadRequestHead(stream, head, kMaxHead, admission.deadline);
    admission.ReleaseHead();
    if (read.status == HeadStatus::kTooLarge) {
      record->Refuse("head_too_large");
      co_await Reply(stream, 400, "Bad Request", "request header too large\n");
      co_return;
    }
    if (read.status == HeadStatus::kMalformed) {
      record->Refuse("head_malformed");
      co_await Reply(stream, 400, "Bad Request", read.fields.error + "\n");
      co_return;
    }
    if (read.status == HeadStatus::kTimeout) {
      record->Refuse("head_timeout");
      co_await Reply(stream, 408, "Request Timeout", "request header not received in time\n");
      co_return;
    }
    if (read.status != HeadStatus::kOk) {
      if (admission.opening.Shed()) {
        record->Refuse("head_shed");  // cut to make room for another source
      } else {
        record->EndAs("reset_by_visitor");  // gone before its request was complete
      }
      co_return;
    }
    const std::string host = read.fields.Host();
    if (!opts_.trusted_proxies.Empty()) {
      boost::system::error_code pec;
      const asio::ip::address from = Lowest(stream).remote_endpoint(pec).address();
      if (!pec && opts_.trusted_proxies.Contains(from)) {
        // The access line and the per-address limits see the client the operator's proxy
        // speaks for. Every X-Forwarded-For line counts: a proxy may append a line of its own
        // after the one the client wrote.
        const asio::ip::address client =
            opts_.trusted_proxies.ClientOf(from, read.fields.List("x-forwarded-for"));
        record->SetPeer(client.to_string());
        record->SetSource(SourceKey(client));
      }
    }
    std::string subdomain = SubdomainOf(host, opts_.base_domain);
    record->SetSubdomain(subdomain);
    if (subdomain.empty()) {
      record->Refuse("no_subdomain");
      co_await Reply(stream, 502, "Bad Gateway",
                     "host " + base::QuoteCut(host) + " names no subdomain of " +
                         base::Quote(opts_.base_domain) + "\n");
      co_return;
    }
    agent = FindAgent(subdomain);
    if (!agent) {
      record->Refuse("no_agent");
      co_await Reply(stream, 502, "Bad Gateway",
                     "no agent is connected for subdomain " + base::QuoteCut(subdomain) + "\n");
      co_return;
    }
  } else {
    agent = LatestAgent();
    if (!agent) {
      record->Refuse("no_agent");
      co_return;
    }
    record->SetSubdomain(agent->subdomain);
  }
  co_await JoinAgent(stream, *agent, std::move(head), *record);
  // The agent (and with it, maybe the last hold on its session) goes on the session's loop,
  // where the session's own tasks may still be finishing the step that let theirs go.
  const asio::any_io_executor session_ex = agent->ex;
  co_await asio::co_spawn(session_ex, DropThere(std::move(agent)), asio::use_awaitable);
}

asio::awaitable<void> Server::JoinMoved(tcp::socket::native_handle_type fd, tcp protocol,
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
  co_await JoinAgent(socket, agent, std::move(head), record);
}

template <class Stream>
asio::awaitable<void> Server::JoinAgent(Stream& stream, const Agent& agent, std::string head,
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
  auto agent_slots = co_await AdmitToAgent(stream, agent, record.Source());
  if (!agent_slots.Admitted()) {
    record.RefusedAndCounted(agent_slots.refusal);
    co_return;
  }

  auto [tunnel_stream, err] =
      co_await asio::co_spawn(agent.ex, agent.session->Open(), asio::use_awaitable);
  if (err) {
    record.Refuse("tunnel_failed");
    if (opts_.route_by_host) {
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
    head = std::string();
  }
  // The stream first: the visitor's side (b) ending cleanly ends the stream's sending side at
  // once, and its failure (reading or writing) resets the stream; the agent's side (a) ending
  // half-closes the visitor's connection, or resets it when the stream failed.
  net::JoinOptions join;
  join.a_error_aborts_a = true;
  // The watch ends the connection once no byte moves either way for the idle time, or when a
  // drain runs out of time; IdleFired() tells the first apart.
  auto watch = std::make_shared<IdleWatch>(co_await asio::this_coro::executor, opts_.idle_timeout);
  watch->SetSendTimeout(opts_.send_timeout, Lowest(stream).native_handle());
  {
    std::lock_guard lock(mu_);
    watches_.insert(watch);
  }
  auto visitor_side = std::make_shared<CountingStream>(
      std::make_shared<net::SocketStream<Stream>>(std::move(stream)), record);
  if (opts_.route_by_host) {
    visitor_side->AnswerIfSilent(ReplyText(502, "Bad Gateway",
                                           "the agent for subdomain " +
                                               base::Quote(agent.subdomain) +
                                               " could not reach its local service\n"));
  }
  net::JoinResult ended = co_await JoinWatched(agent_side, visitor_side, watch, join);
  {
    std::lock_guard lock(mu_);
    watches_.erase(watch);
  }
  co_await release();
  record.EndAs(watch->IdleFired()                ? "idle"
               : watch->SendFired()              ? "send_timeout"
               : visitor_side->AnsweredSilence() ? "local_unreachable"
                                                 : OutcomeOf(ended));
}

template asio::awaitable<void> Server::ServeVisitor(tcp::socket, Admission,
                                                    std::unique_ptr<VisitorRecord>);
template asio::awaitable<void> Server::ServeVisitor(TlsSocket, Admission,
                                                    std::unique_ptr<VisitorRecord>);
template asio::awaitable<void> Server::JoinAgent(tcp::socket&, const Agent&, std::string,
                                                 VisitorRecord&);
template asio::awaitable<void> Server::JoinAgent(TlsSocket&, const Agent&, std::string,
                                                 VisitorRecord&);

}  // namespace tunnel::server
