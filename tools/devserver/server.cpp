/*
 * Relays visitors' connections to agents that dial in over WebSocket. The control port serves the
 * pairing pages and upgrades agents, each of which is registered in agents_ under its subdomain
 * for as long as its multiplexed session lasts. The public port picks an agent by Host header, or
 * takes the latest one, opens a stream in its session and joins it to the visitor's socket. Listen
 * must succeed before Run starts the two accept loops. The maps and counters have no lock, so
 * everything must run on one thread, which ThreadedServer provides through RunOnServer.
 */
#include "tools/devserver/server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "internal/base/async/deadline.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/net/join.hpp"
#include "internal/net/socket_stream.hpp"
#include "tools/devserver/host.hpp"
#include "tools/devserver/tls.hpp"
#include "tools/devserver/ws_stream.hpp"

namespace tunnel::devserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// Awaited operations return their error code as a value instead of throwing it, so a dropped
// connection is handled where it occurs.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Limits a visitor's head, and on the control port the header and the body of a request
// separately.
constexpr std::size_t kMaxHead = 64 * 1024;
// Visitors whose request head is still arriving, each holding up to kMaxHead: the memory a
// crowd of slow clients can pin.
constexpr std::size_t kMaxPendingHeads = 1024;
// The server never accepts streams from an agent; a few may wait, the rest are reset.
constexpr std::size_t kAgentStreamBacklog = 4;
// Writing a short answer, and reading what the client still sends before closing.
constexpr auto kReplyLimit = std::chrono::seconds(5);
constexpr auto kLingerLimit = std::chrono::seconds(1);
// 1 MiB. Lingering ends at this many bytes or at kLingerLimit, whichever comes first, so a client
// that keeps sending cannot hold the connection.
constexpr std::size_t kLingerBytes = 1 << 20;

// Expected I/O errors arrive as values through kUse, so an exception that reaches this handler is
// a programming error and is let out of the io_context's run.
void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

std::string Digest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest no token can be checked; refuse them all rather than guess.
    return "";
  }
  // These are 32 raw bytes that may include zeros, hence the explicit length.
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
  // At most five digits reach std::stoi, so it can neither throw nor overflow; the largest, 99999,
  // is then caught by the range check.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return {{}, base::Error("bad port in " + base::Quote(addr))};
  }
  int port = std::stoi(port_text);
  if (port > 65535) return {{}, base::Error("bad port in " + base::Quote(addr))};
  return {tcp::endpoint(ip, static_cast<std::uint16_t>(port)), {}};
}

// Each step runs only if the ones before it succeeded, so ec still holds the first failure at the
// end. The port is read back from the socket because a requested port 0 makes the kernel choose
// one.
base::Error Bind(tcp::acceptor& acceptor, const std::string& addr, std::uint16_t& port) {
  auto [ep, err] = ParseListen(addr);
  if (err) return err;
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Allows a restart to bind again while connections of the previous run are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen on " + addr + ": " + ec.message(), ec);
  port = acceptor.local_endpoint().port();
  return {};
}

std::string PeerOf(tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool IsLoopbackPeer(tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  // A peer whose address cannot be read counts as remote, so it gets no local privileges.
  if (ec) return false;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback();
}

// A short plain-text answer, after which the caller closes the connection. With linger, what
// the client is still sending is read and dropped for a moment first: closing with unread
// bytes would reset the connection and could destroy the answer before the client reads it.
template <class Stream>
asio::awaitable<void> Reply(Stream& stream, int status, std::string_view reason,
                            const std::string& body, bool linger = true) {
  auto& socket = Lowest(stream);
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Closing the socket makes a stuck write complete with an error, which ends the coroutine.
  base::Deadline deadline(socket.get_executor(), kReplyLimit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(msg), kUse);
  if (ec) co_return;
  co_await CloseWrite(stream);
  if (!linger) co_return;
  // Cancelling is enough here: the pending read fails and the loop ends.
  base::Deadline drain(socket.get_executor(), kLingerLimit, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  char buf[4096];
  for (std::size_t total = 0; total < kLingerBytes;) {
    // Reads from the bare socket even under TLS, since the bytes are thrown away and need no
    // decrypting.
    auto [rec, rn] = co_await socket.async_read_some(asio::buffer(buf), kUse);
    if (rec) break;
    total += rn;
  }
}

// Beast's HTTP errors share one category, so comparing categories separates a malformed message
// from a socket or TLS failure. The enumerator named here is just a way to get at that category.
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}
}  // namespace

// An entry in agents_ without transport and session is a reservation, made while the WebSocket
// handshake is still running. Code that walks or searches the map has to expect these null
// pointers.
struct Server::Agent {
  std::string subdomain;
  std::shared_ptr<ControlTransport> transport;
  std::shared_ptr<multiplex::Session> session;
};

Server::Server(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      opts_(std::move(opts)),
      control_acceptor_(ex),
      public_acceptor_(ex),
      pairing_([this](const std::string& token) { token_digests_.insert(Digest(token)); },
               opts_.pairing) {
  for (const auto& token : opts_.tokens) token_digests_.insert(Digest(token));
  // Digest returns "" when it fails; removing that entry keeps a failed digest from ever counting
  // as a known token.
  token_digests_.erase("");
  // From here on the configured tokens are held only as digests.
  opts_.tokens.clear();
  opts_.base_domain = AsciiLower(opts_.base_domain);
  // This only lowers the setting: 64 becomes 4, while 2 stays 2.
  opts_.mux.accept_backlog = std::min(opts_.mux.accept_backlog, kAgentStreamBacklog);
}

Server::~Server() = default;

base::Error Server::Listen() {
  // True when just one of the two is given; with neither, the server runs without TLS.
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

// The loops call shared_from_this, so the Server must already be owned by a shared_ptr.
void Server::Run() {
  asio::co_spawn(ex_, AcceptLoop(control_acceptor_, true), RethrowBug);
  asio::co_spawn(ex_, AcceptLoop(public_acceptor_, false), RethrowBug);
}

// Closing the acceptors makes both accept loops return. The agents' transports are closed by tasks
// spawned on the executor, which may still be pending when this returns.
void Server::Stop() {
  boost::system::error_code ignored;
  control_acceptor_.close(ignored);
  public_acceptor_.close(ignored);
  DisconnectAgents(false);
}

void Server::DisconnectAgents(bool graceful) {
  for (auto& [name, agent] : agents_) {
    // Still in its handshake: there is no transport to close yet.
    if (!agent->transport) continue;
    // The task holds the transport: the agent's own task may drop it while the close runs.
    asio::co_spawn(
        ex_,
        [transport = agent->transport, graceful]() -> asio::awaitable<void> {
          if (graceful) {
            co_await transport->CloseGracefully();
          } else {
            co_await transport->Close();
          }
        },
        RethrowBug);
  }
}

bool Server::KnownToken(std::string_view token) const {
  if (token.empty()) return false;
  std::string digest = Digest(token);
  return !digest.empty() && token_digests_.count(digest) != 0;
}

// A reserved subdomain whose session has not started is reported as absent, so callers can use the
// session without a check.
std::shared_ptr<Server::Agent> Server::FindAgent(const std::string& subdomain) const {
  auto it = agents_.find(subdomain);
  if (it == agents_.end() || !it->second->session) return nullptr;
  return it->second;
}

asio::awaitable<void> Server::AcceptLoop(tcp::acceptor& acceptor, bool control) {
  // Keeps the server alive while the loop is suspended; the other connection coroutines do the
  // same.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    if (ec) {
      // A closed acceptor means Stop was called; other errors are treated as passing.
      if (!acceptor.is_open()) co_return;
      // Out of descriptors, most likely: give connections a moment to end instead of spinning.
      asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, which would hold back small writes of relayed data.
    socket.set_option(tcp::no_delay(true), ignored);
    // Each connection gets a coroutine of its own, so a slow handshake or request does not hold up
    // the next accept.
    if (tls_) {
      asio::co_spawn(ex_, ServeTls(std::move(socket), control), RethrowBug);
    } else if (control) {
      asio::co_spawn(ex_, ServeControl(std::move(socket)), RethrowBug);
    } else {
      asio::co_spawn(ex_, ServeVisitor(std::move(socket)), RethrowBug);
    }
  }
}

asio::awaitable<void> Server::ServeTls(tcp::socket socket, bool control) {
  auto self = shared_from_this();
  TlsSocket tls(std::move(socket), *tls_);
  {
    // The block ends the deadline's life before tls is moved away below, because its callback
    // refers to the socket inside tls. A client that stalls the handshake has that socket closed
    // after head_timeout.
    auto& lowest = tls.next_layer();
    base::Deadline deadline(ex_, opts_.head_timeout, [&lowest] {
      boost::system::error_code ignored;
      lowest.close(ignored);
    });
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) co_return;
  }
  if (control) {
    co_await ServeControl(std::move(tls));
  } else {
    co_await ServeVisitor(std::move(tls));
  }
}

template <class Stream>
asio::awaitable<void> Server::ServeControl(Stream stream) {
  auto self = shared_from_this();
  auto& socket = Lowest(stream);
  const std::string peer = PeerOf(socket);
  const std::string scheme = tls_ ? "https" : "http";

  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // round must start with.
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // Plain HTTP requests (pairing, the verification page) may come one after another on a
  // kept-alive connection; an upgrade ends the loop.
  for (;;) {
    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxHead);
    // Cancels instead of closing, so the socket can still carry the 408 answer.
    base::Deadline deadline(ex_, opts_.head_timeout, [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    deadline.Disarm();
    // Checked before ec, since a read cancelled by the deadline would otherwise look like an
    // ordinary I/O error and go unanswered.
    if (deadline.Fired()) {
      // A kept-alive connection that stays quiet is simply closed.
      if (parser.got_some() || buffer.size() > 0) {
        co_await Reply(stream, 408, "Request Timeout", "request not received in time\n");
      }
      co_return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await Reply(stream, 400, "Bad Request", "request header too large\n");
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await Reply(stream, 413, "Content Too Large", "request body too large\n");
      co_return;
    }
    if (ec) {
      // The two excluded errors mean the client closed the connection, between requests or in the
      // middle of one, so an answer has no reader.
      if (IsParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_await Reply(stream, 400, "Bad Request", "malformed request\n");
      }
      co_return;
    }
    req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    // Any prefix is accepted and the query is ignored: "/x/_control?a=1" matches. The request
    // stays in req for the upgrade below.
    if (path.ends_with("/_control")) break;
    Pairing::Response resp;
    // Only submitting the form is restricted. The page itself and the agent's init and poll
    // requests are open to remote peers, as a device pairs from elsewhere.
    if (path == "/device" && req.method() == http::verb::post && !opts_.approve_remote &&
        !IsLoopbackPeer(socket)) {
      resp = Pairing::Response{http::status::forbidden, req.version()};
      resp.set(http::field::content_type, "text/plain; charset=utf-8");
      resp.body() =
          "devices can only be approved from the server's own machine (start it with "
          "-approve-remote true to allow others)\n";
      resp.prepare_payload();
      base::Log("Refused an approval from " + peer);
    } else if (!pairing_.Handle(req, scheme, &resp)) {
      resp = Pairing::Response{http::status::not_found, req.version()};
      resp.set(http::field::content_type, "text/plain; charset=utf-8");
      resp.body() = "not found\n";
      resp.prepare_payload();
    }
    resp.keep_alive(req.keep_alive());
    base::Deadline write_deadline(ex_, kReplyLimit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [wec, wn] = co_await http::async_write(stream, resp, kUse);
    if (wec || !req.keep_alive()) co_return;
  }

  if (!websocket::is_upgrade(req)) {
    co_await Reply(stream, 400, "Bad Request", "expected a WebSocket upgrade\n");
    co_return;
  }
  // The agent waits for the 101 before it sends a frame; bytes already here are a broken client.
  if (buffer.size() != 0) {
    co_await Reply(stream, 400, "Bad Request", "data before the upgrade was answered\n");
    co_return;
  }
  // Lower case makes "App" and "app" the same key in agents_.
  const std::string subdomain = AsciiLower(req["X-Tunnel-Subdomain"]);
  // The token is checked ahead of the subdomain, so a caller without one does not find out which
  // subdomains are in use.
  if (!KnownToken(req["X-Tunnel-Auth"])) {
    base::Log("Refused agent from " + peer + " for subdomain " + base::Quote(subdomain) +
              ": unknown token");
    co_await Reply(stream, 401, "Unauthorized", "unknown token\n");
    co_return;
  }
  if (!IsValidSubdomain(subdomain)) {
    base::Log("Refused agent from " + peer + ": invalid subdomain " + base::Quote(subdomain));
    co_await Reply(stream, 400, "Bad Request",
                   "invalid subdomain " + base::Quote(subdomain) +
                       ": use letters, digits and inner hyphens, at most 63\n");
    co_return;
  }
  // Reservations count too, so of two agents racing for a name the second gets the 409.
  if (agents_.count(subdomain) != 0) {
    base::Log("Refused agent from " + peer + " for subdomain " + base::Quote(subdomain) +
              ": already served");
    co_await Reply(stream, 409, "Conflict",
                   "subdomain " + base::Quote(subdomain) + " is already served\n");
    co_return;
  }
  // Reserve the subdomain before the first suspension so a racing agent sees it taken.
  auto agent = std::make_shared<Agent>();
  agent->subdomain = subdomain;
  agents_[subdomain] = agent;
  // Removes the entry only if it is still this agent's own, and clears latest_ only if it points
  // here. Every way out after the reservation has to call it, or the subdomain stays taken.
  auto release = [&] {
    if (auto it = agents_.find(subdomain); it != agents_.end() && it->second == agent) {
      agents_.erase(it);
    }
    if (latest_ == agent) latest_ = nullptr;
  };

  using Ws = typename WsServerStream<Stream>::Ws;
  // The stream moves into ws here, so the earlier socket reference must not be used from this
  // point; the next block fetches the socket again from its new place.
  Ws ws(std::move(stream));
  {
    auto& lowest = Lowest(ws.next_layer());
    base::Deadline deadline(ex_, kReplyLimit, [&lowest] {
      boost::system::error_code ignored;
      lowest.close(ignored);
    });
    // The upgrade request has already been read from the stream, so it is passed in instead of
    // being read again.
    auto [aec] = co_await ws.async_accept(req, kUse);
    if (aec) {
      release();
      co_return;
    }
  }
  // Moves the WebSocket once more, after the block above has ended the deadline that refers to its
  // socket.
  agent->transport = std::make_shared<WsServerStream<Stream>>(std::move(ws));
  auto [session, err] = multiplex::Session::Server(ex_, agent->transport, opts_.mux);
  if (err) {
    base::Log("Agent for subdomain " + base::Quote(subdomain) + ": " + err.Message());
    release();
    co_await agent->transport->Close();
    co_return;
  }
  agent->session = session;
  // Used when routing by host is off: the newest agent gets the visitors. When it leaves, latest_
  // becomes null and does not go back to an earlier agent.
  latest_ = agent;
  ++agent_count_;
  base::Log("Agent connected for subdomain " + base::Quote(subdomain) + " from " + peer);
  // The coroutine stays here for the whole life of the session.
  co_await session->Wait();
  --agent_count_;
  base::Log("Agent for subdomain " + base::Quote(subdomain) + " left: " + session->Err().Message());
  // Released before the close is awaited, so an agent that reconnects at once is not refused as
  // already served.
  release();
  co_await agent->transport->Close();
}

template <class Stream>
asio::awaitable<void> Server::ServeVisitor(Stream stream) {
  auto self = shared_from_this();
  std::string head;
  std::shared_ptr<Agent> agent;
  if (opts_.route_by_host) {
    // Nothing suspends between this test and the increment, so the limit holds exactly. It caps
    // the heads at 1024 times 64 KiB, or 64 MiB.
    if (pending_heads_ >= kMaxPendingHeads) {
      // Without lingering, so a refused visitor's connection is let go quickly while the server is
      // crowded.
      co_await Reply(stream, 503, "Service Unavailable", "too many requests in progress\n", false);
      co_return;
    }
    ++pending_heads_;
    auto [status, host] = co_await ReadRequestHead(stream, head, kMaxHead, opts_.head_timeout);
    // Lowered for every status as soon as the read returns, so neither error replies nor relayed
    // connections use up the limit.
    --pending_heads_;
    if (status == HeadStatus::kTooLarge) {
      co_await Reply(stream, 400, "Bad Request", "request header too large\n");
      co_return;
    }
    if (status == HeadStatus::kTimeout) {
      co_await Reply(stream, 408, "Request Timeout", "request header not received in time\n");
      co_return;
    }
    if (status != HeadStatus::kOk) co_return;
    std::string subdomain = SubdomainOf(host, opts_.base_domain);
    if (subdomain.empty()) {
      co_await Reply(stream, 502, "Bad Gateway",
                     "host " + base::Quote(host) + " names no subdomain of " +
                         base::Quote(opts_.base_domain) + "\n");
      co_return;
    }
    agent = FindAgent(subdomain);
    if (!agent) {
      co_await Reply(stream, 502, "Bad Gateway",
                     "no agent is connected for subdomain " + base::Quote(subdomain) + "\n");
      co_return;
    }
  } else {
    // Here no head is read, and the visitor's bytes pass through unexamined. They need not be
    // HTTP, so failures in this mode close the connection without an answer.
    agent = latest_;
    if (!agent || !agent->session) co_return;
  }

  // The local shared_ptr keeps the agent and its session alive during this wait, even if the agent
  // leaves and is removed from agents_.
  auto [tunnel_stream, err] = co_await agent->session->Open();
  if (err) {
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
      co_return;
    }
    // Assigning a new string lets go of up to 64 KiB for the rest of the connection; clear() would
    // keep the capacity.
    head = std::string();
  }
  // The stream first: the visitor's side (b) ending, cleanly or not, ends the stream's sending
  // side at once; the agent's side (a) ending half-closes the visitor's connection.
  // A session that dies mid-answer ends the stream without the agent's FIN: the visitor is
  // then cut off, not handed what looks like a complete answer.
  auto cut = [s = std::weak_ptr(tunnel_stream)] {
    // The weak pointer is taken before tunnel_stream is moved into the view and adds no ownership.
    // Once the stream is gone the answer is false.
    auto locked = s.lock();
    return locked && locked->EndedWithSession();
  };
  co_await net::Join(std::make_shared<net::HalfCloseView>(std::move(tunnel_stream), cut),
                     std::make_shared<net::SocketStream<Stream>>(std::move(stream)));
}

// Listening and starting the loops happen before the thread exists, so they need no hand-over.
// Once it runs, the server may be touched only through RunOnServer. A failed Listen aborts the
// process.
ThreadedServer::ThreadedServer(Options opts)
    : server_(std::make_shared<Server>(ctx_.get_executor(), std::move(opts))) {
  if (auto err = server_->Listen()) {
    base::Log("devserver: " + err.Message());
    std::abort();
  }
  server_->Run();
  thread_ = std::thread([this] { ctx_.run(); });
}

ThreadedServer::~ThreadedServer() {
  // Stop has to run on the server's thread, and RunOnServer waits for it. Stopping the context
  // then ends run() even if closes are still pending, and the join must finish before the members
  // go.
  RunOnServer([](Server& s) { s.Stop(); });
  ctx_.stop();
  thread_.join();
}

// Runs fn on the server's thread and blocks until it has returned, which is why capturing locals
// by reference works. Calling it from that thread would deadlock, as the posted handler could not
// start.
void ThreadedServer::RunOnServer(std::function<void(Server&)> fn) {
  std::promise<void> done;
  asio::post(ctx_, [&] {
    fn(*server_);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tunnel::devserver
