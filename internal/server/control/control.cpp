#include "internal/server/control/control.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <tuple>

#include "internal/base/async/deadline.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/server/admission/refuse.hpp"
#include "internal/server/http/head.hpp"
#include "internal/server/http/reply.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}
}  // namespace

ControlPort::ControlPort(std::shared_ptr<const Options> opts, std::shared_ptr<Stats> stats,
                         std::shared_ptr<Registry> registry, std::shared_ptr<Admission> admission,
                         std::shared_ptr<pairing::Pairing> pairing, bool tls,
                         PublicAddress visitors, std::shared_ptr<Cluster> cluster)
    : opts_(std::move(opts)),
      stats_(std::move(stats)),
      registry_(std::move(registry)),
      admission_(std::move(admission)),
      pairing_(std::move(pairing)),
      cluster_(std::move(cluster)),
      tls_(tls),
      visitors_(std::move(visitors)) {}

template <class Stream>
asio::awaitable<void> ControlPort::Serve(Stream stream, Ticket ticket_in) {
  auto self = shared_from_this();
  // Declared after self, so that a frame destroyed with its io_context gives back its places
  // while what they count in still exists.
  Ticket ticket = std::move(ticket_in);
  // This frame lasts as long as the agent stays: what comes before its session (the requests
  // before the upgrade, the upgrade's checks) runs in frames of its own, gone by then.
  std::shared_ptr<Agent> agent = co_await Admit(std::move(stream), ticket);
  if (!agent) co_return;
  co_await agent->session->Wait();
  AgentLeft(agent);
  // Held for its token in the cluster's store as well.
  if (cluster_) co_await cluster_->Release(*agent);
  co_await agent->transport->Close();
}

template <class Stream>
asio::awaitable<std::shared_ptr<Agent>> ControlPort::Admit(Stream stream, Ticket& ticket) {
  if (co_await RefuseIfNeeded(stream, ticket)) co_return nullptr;
  ControlRequest req;
  bool early_data = false;
  if (!co_await ServeRequests(stream, ticket, req, early_data)) co_return nullptr;
  ticket.ReleaseHead();
  co_return co_await Upgrade(std::move(stream), early_data, std::move(req));
}

void ControlPort::AgentLeft(const std::shared_ptr<Agent>& agent) {
  base::Log("Agent for subdomain " + base::Quote(agent->subdomain) +
            " left: " + agent->session->Err().Message());
  registry_->Left(agent);
}

template <class Stream>
asio::awaitable<bool> ControlPort::ServeRequests(Stream& stream, Ticket& ticket,
                                                 ControlRequest& req, bool& early_data) {
  auto& socket = Lowest(stream);
  beast::flat_buffer buffer;
  base::Deadline deadline(
      socket.get_executor(),
      std::max<std::chrono::steady_clock::duration>(
          ticket.deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)),
      [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
      });
  for (std::size_t served = 0;; ++served) {
    if (co_await ReadRequest(stream, buffer, deadline, ticket, req) == Read::kDone) {
      co_return false;
    }
    std::string_view target(req.target().data(), req.target().size());
    const ControlRoute route = RouteOf(target.substr(0, target.find('?')));
    if (route == ControlRoute::kUpgrade) break;
    // Descriptors within the reserve are for agents: nothing else is served then.
    if (admission_->NearDescriptorLimit()) {
      stats_->Refused("control_fd_reserve");
      log_.Bit("control_fd_reserve", "Agents' port: refused a request from " + PeerOf(socket) +
                                         ": open-files limit near, what is left is kept for "
                                         "agents");
      co_await Reply(stream, 503, "Service Unavailable", "server busy, try again later\n");
      co_return false;
    }
    // The pairing pages may wait on the store of codes; the others answer at once.
    ControlResponse resp;
    if (route == ControlRoute::kInspect && inspector_ &&
        Inspector::IsEvents(target.substr(0, target.find('?')))) {
      // A page's live updates hold the connection for as long as the page stays.
      deadline.Disarm();
      ticket.ReleaseHead();
      co_await ServeEvents(stream, req);
      co_return false;
    }
    if (route == ControlRoute::kPairing) {
      resp = co_await PairingPage(req, socket);
    } else if (route == ControlRoute::kInspect && inspector_) {
      resp = co_await inspector_->Handle(req, SchemeOf(req, socket));
    } else {
      resp = Answer(req, route, socket);
    }
    // The last request a connection may make before its upgrade says so.
    const bool last = served + 1 >= opts_->max_control_requests;
    resp.keep_alive(req.keep_alive() && !last);
    base::Deadline write_deadline(socket.get_executor(), kReplyLimit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [wec, wn] = co_await http::async_write(stream, resp, kUse);
    if (wec) co_return false;
    if (!resp.keep_alive()) {
      // What a client pipelined behind its last request must not reset the answer away.
      if (last) co_await EndGracefully(stream);
      co_return false;
    }
  }
  deadline.Disarm();
  early_data = buffer.size() != 0;
  co_return true;
}

template <class Stream>
asio::awaitable<ControlPort::Read> ControlPort::ReadRequest(Stream& stream,
                                                            beast::flat_buffer& buffer,
                                                            const base::Deadline& deadline,
                                                            Ticket& ticket, ControlRequest& req) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHead);
  parser.body_limit(kMaxHead);
  // The head is checked as the visitors' port checks it before the parser reads it: the parser
  // takes some heads HTTP tells a server to refuse (a folded line), and both ports must read a
  // request the same way.
  boost::system::error_code ec;
  for (std::size_t scanned = 0;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t end = have.find("\r\n\r\n", scanned);
    if (end != std::string_view::npos) {
      HeadFields head = ParseHead(have.substr(0, end + 4));
      if (!head.ok) {
        co_await Reply(stream, 400, "Bad Request", head.error + "\n");
        co_return Read::kDone;
      }
      break;
    }
    if (buffer.size() > kMaxHead) {
      ec = http::error::header_limit;
      break;
    }
    scanned = have.size() >= 3 ? have.size() - 3 : 0;
    auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(16384), kUse);
    buffer.commit(rn);
    if (rec) {
      ec = rec == asio::error::eof ? http::error::end_of_stream : rec;
      break;
    }
  }
  if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kUse);
  if (deadline.Fired()) {
    // A kept-alive connection that stays quiet is simply closed.
    if (parser.got_some() || buffer.size() > 0) {
      co_await Reply(stream, 408, "Request Timeout", "request not received in time\n");
    }
    co_return Read::kDone;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    co_await Reply(stream, 400, "Bad Request", "request header too large\n");
    co_return Read::kDone;
  }
  if (ec == http::error::body_limit) {
    co_await Reply(stream, 413, "Content Too Large", "request body too large\n");
    co_return Read::kDone;
  }
  if (ec) {
    if (ticket.opening.Shed()) stats_->Refused("control_shed");
    if (IsParseError(ec) && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      co_await Reply(stream, 400, "Bad Request", "malformed request\n");
    }
    co_return Read::kDone;
  }
  req = parser.release();
  // (Host is checked with the head; these are ours.)
  for (const char* name : {"X-Tunnel-Subdomain", "X-Tunnel-Auth"}) {
    // Fields that may come once: a second line could be read differently by a proxy in front.
    if (req.count(name) > 1) {
      co_await Reply(stream, 400, "Bad Request",
                     std::string("more than one ") + name + " header\n");
      co_return Read::kDone;
    }
  }
  co_return Read::kRequest;
}

template <class Stream>
asio::awaitable<void> ControlPort::ServeEvents(Stream& stream, const ControlRequest& req) {
  auto& socket = Lowest(stream);
  Inspector::Opened opened = inspector_->Events(req, socket.get_executor());
  auto write = [&](std::string text) -> asio::awaitable<bool> {
    base::Deadline write_deadline(socket.get_executor(), kReplyLimit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kUse);
    co_return !ec;
  };
  if (!opened.feed) {
    opened.refused.keep_alive(false);
    base::Deadline write_deadline(socket.get_executor(), kReplyLimit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    co_await http::async_write(stream, opened.refused, kUse);
    co_return;
  }
  // Delimited by the connection's end: the updates have no length.
  if (!co_await write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\n"
                      "Connection: close\r\n\r\n: updates\n\n")) {
    co_return;
  }
  for (;;) {
    std::string text = co_await opened.feed->Next();
    if (text.empty() || !co_await write(std::move(text))) break;
  }
  co_await EndGracefully(stream);
}

template asio::awaitable<void> ControlPort::Serve(tcp::socket, Ticket);
template asio::awaitable<void> ControlPort::Serve(TlsSocket, Ticket);

}  // namespace tunnel::server
