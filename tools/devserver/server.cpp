#include "tools/devserver/server.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/agent/forward.hpp"
#include "internal/agent/local_conn.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "tools/devserver/host.hpp"
#include "tools/devserver/ws_stream.hpp"

namespace tunnel::devserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr auto kHeadTimeout = std::chrono::seconds(10);

void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

std::pair<tcp::endpoint, base::Error> ParseListen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, base::Error("missing port in address " + addr)};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return {{}, base::Error("bad listen address " + base::Quote(addr))};
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return {{}, base::Error("bad port in " + base::Quote(addr))};
  }
  if (port < 0 || port > 65535) return {{}, base::Error("bad port in " + base::Quote(addr))};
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

// A short plain-text answer, then the connection is closed by the caller.
asio::awaitable<void> Reply(tcp::socket& socket, int status, std::string_view reason,
                            const std::string& body) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(msg), kUse);
}
}  // namespace

struct Server::Agent {
  std::string subdomain;
  std::shared_ptr<WsServerStream> transport;
  std::shared_ptr<multiplex::Session> session;
};

Server::Server(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      opts_(std::move(opts)),
      control_acceptor_(ex),
      public_acceptor_(ex),
      pairing_([this](const std::string& token) { opts_.tokens.insert(token); }) {}

Server::~Server() = default;

base::Error Server::Listen() {
  if (auto err = Bind(control_acceptor_, opts_.control_addr, control_port_)) return err;
  return Bind(public_acceptor_, opts_.public_addr, public_port_);
}

void Server::Run() {
  asio::co_spawn(ex_, AcceptAgents(), RethrowBug);
  asio::co_spawn(ex_, AcceptVisitors(), RethrowBug);
}

void Server::Stop() {
  boost::system::error_code ignored;
  control_acceptor_.close(ignored);
  public_acceptor_.close(ignored);
  DisconnectAgents(false);
}

void Server::DisconnectAgents(bool graceful) {
  for (auto& [name, agent] : agents_) {
    if (!agent->transport) continue;
    auto transport = agent->transport;
    if (graceful) {
      asio::co_spawn(ex_, transport->CloseGracefully(), asio::detached);
    } else {
      asio::co_spawn(ex_, transport->Close(), asio::detached);
    }
  }
}

std::shared_ptr<Server::Agent> Server::FindAgent(const std::string& subdomain) const {
  auto it = agents_.find(subdomain);
  if (it == agents_.end() || !it->second->session) return nullptr;
  return it->second;
}

asio::awaitable<void> Server::AcceptAgents() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await control_acceptor_.async_accept(kUse);
    if (ec) {
      if (!control_acceptor_.is_open()) co_return;
      continue;
    }
    asio::co_spawn(ex_, ServeControl(std::move(socket)), RethrowBug);
  }
}

asio::awaitable<void> Server::AcceptVisitors() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await public_acceptor_.async_accept(kUse);
    if (ec) {
      if (!public_acceptor_.is_open()) co_return;
      continue;
    }
    asio::co_spawn(ex_, ServeVisitor(std::move(socket)), RethrowBug);
  }
}

asio::awaitable<void> Server::ServeControl(tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // Plain HTTP requests (pairing, the verification page) may come one after another on a
  // kept-alive connection; an upgrade ends the loop.
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxHead);
    asio::steady_timer guard(ex_, kHeadTimeout);
    guard.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored2;
        socket.close(ignored2);
      }
    });
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kUse);
    guard.cancel();
    if (ec) co_return;
    req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path.size() >= 9 && path.substr(path.size() - 9) == "/_control") break;
    Pairing::Response resp;
    if (!pairing_.Handle(req, "http", &resp)) {
      resp = Pairing::Response{http::status::not_found, req.version()};
      resp.set(http::field::content_type, "text/plain; charset=utf-8");
      resp.body() = "not found\n";
      resp.prepare_payload();
    }
    resp.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(socket, resp, kUse);
    if (wec || !req.keep_alive()) co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await Reply(socket, 400, "Bad Request", "expected a WebSocket upgrade\n");
    co_return;
  }
  std::string token(req["X-Tunnel-Auth"]);
  std::string subdomain(req["X-Tunnel-Subdomain"]);
  if (opts_.tokens.count(token) == 0) {
    co_await Reply(socket, 401, "Unauthorized", "unknown token\n");
    co_return;
  }
  if (agents_.count(subdomain) != 0) {
    co_await Reply(socket, 409, "Conflict",
                   "subdomain " + base::Quote(subdomain) + " is already served\n");
    co_return;
  }
  // Reserve the subdomain before the first suspension so a racing agent sees it taken.
  auto agent = std::make_shared<Agent>();
  agent->subdomain = subdomain;
  agents_[subdomain] = agent;

  WsServerStream::Ws ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(req, kUse);
  if (aec) {
    agents_.erase(subdomain);
    co_return;
  }
  agent->transport = std::make_shared<WsServerStream>(std::move(ws));
  auto [session, err] = multiplex::Session::Server(ex_, agent->transport, opts_.mux);
  if (err) {
    agents_.erase(subdomain);
    co_return;
  }
  agent->session = session;
  latest_ = agent;
  ++agent_count_;
  base::Log("Agent connected for subdomain " + base::Quote(subdomain));
  co_await session->Wait();
  --agent_count_;
  base::Log("Agent for subdomain " + base::Quote(subdomain) + " left: " + session->Err().Message());
  if (auto it = agents_.find(subdomain); it != agents_.end() && it->second == agent) {
    agents_.erase(it);
  }
  if (latest_ == agent) latest_ = nullptr;
  co_await agent->transport->Close();
}

asio::awaitable<void> Server::ServeVisitor(tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  std::string head;
  std::shared_ptr<Agent> agent;
  if (opts_.route_by_host) {
    auto [status, host] = co_await ReadRequestHead(socket, head, kMaxHead, kHeadTimeout);
    if (status == HeadStatus::kTooLarge) {
      co_await Reply(socket, 400, "Bad Request", "request header too large\n");
      co_return;
    }
    if (status == HeadStatus::kTimeout) {
      co_await Reply(socket, 408, "Request Timeout", "request header not received in time\n");
      co_return;
    }
    if (status != HeadStatus::kOk) co_return;
    std::string subdomain = SubdomainOf(host, opts_.base_domain);
    agent = FindAgent(subdomain);
    if (!agent) {
      co_await Reply(socket, 502, "Bad Gateway",
                     "no agent is connected for subdomain " + base::Quote(subdomain) + "\n");
      co_return;
    }
  } else {
    agent = latest_;
    if (!agent || !agent->session) co_return;
  }

  auto [stream, err] = co_await agent->session->Open();
  if (err) {
    if (opts_.route_by_host) co_await Reply(socket, 502, "Bad Gateway", "tunnel failed\n");
    co_return;
  }
  if (!head.empty()) {
    auto w = co_await stream->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    if (w.err) {
      co_await stream->Close();
      co_return;
    }
  }
  auto visitor = std::make_shared<agent::LocalConn>(std::move(socket));
  auto done = std::make_shared<agent::Signal>(ex_);
  asio::co_spawn(
      ex_,
      [stream, visitor, done]() -> asio::awaitable<void> {
        co_await agent::copy(*visitor, *stream);
        visitor->CloseWrite();
        done->Raise();
      },
      RethrowBug);
  co_await agent::copy(*stream, *visitor);
  co_await stream->Close();  // FIN: the visitor has ended its side
  co_await done->Wait();
  co_await visitor->Close();
}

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
  RunOnServer([](Server& s) { s.Stop(); });
  ctx_.stop();
  thread_.join();
}

void ThreadedServer::RunOnServer(std::function<void(Server&)> fn) {
  std::promise<void> done;
  asio::post(ctx_, [&] {
    fn(*server_);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tunnel::devserver
