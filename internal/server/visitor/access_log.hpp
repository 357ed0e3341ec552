// One record per visitor connection: made when the connection is accepted, it counts the bytes
// each way and learns how the connection ended; when it is destroyed it writes the access log
// event and updates the server's counters. The event has fixed fields; in the text form of the
// log it reads, behind the time stamp:
//
//   access sub=app peer=127.0.0.2:51234 to_agent=123 to_visitor=456 ms=12 end=clean
//
// and in logfmt and JSON the same fields come under the same keys (msg=access), the counts and
// ms as numbers.
//
// sub is "-" until the request named one (cut to 100 bytes, and quoted or escaped, when it is no
// valid subdomain); to_agent and to_visitor count the bytes carried through the tunnel (the
// request head included, the server's own refusal answers not); ms is the time from accept to
// the end; end is clean, reset_by_visitor, reset_by_agent, idle, local_unreachable (the agent
// ended the stream without a byte: its local service is down, and the visitor got a 502) or
// refused:<reason>. A visitor that leaves before its request head is complete counts as
// reset_by_visitor. No token ever appears.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log_format.hpp"
#include "internal/net/duplex.hpp"
#include "internal/net/join.hpp"
#include "internal/server/admission/limits.hpp"
#include "internal/server/http/follow.hpp"
#include "internal/server/stats/stats.hpp"

namespace tunnel::server {

// How a joined visitor connection ended; a is the tunnel's stream, b the visitor. Both
// directions clean: "clean". An error of our own time limit (kind base::Errc::kTimeout, what an
// idle watchdog reports): "idle". An error the visitor's connection raised (a reset, a broken
// pipe, a TLS failure): "reset_by_visitor". Anything else came from the tunnel's side (a stream
// reset, a session that died, our abort of the visitor after either): "reset_by_agent".
std::string_view OutcomeOf(const net::JoinResult& result);

class VisitorRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // log false: count only, write no line. refusals, when given, rate-limits the lines anyone
  // can cause at will (refused connections, and those gone before their request named a
  // subdomain), per reason.
  VisitorRecord(Stats& stats, std::string peer, bool log, LimitLog* refusals = nullptr);
  ~VisitorRecord();
  VisitorRecord(const VisitorRecord&) = delete;
  VisitorRecord& operator=(const VisitorRecord&) = delete;

  void SetSubdomain(std::string_view subdomain);
  // The client a trusted proxy named, in place of the connection's own peer.
  void SetPeer(std::string peer) { peer_ = std::move(peer); }
  // The key the visitor's source counts under in per-address limits (SourceKey).
  void SetSource(std::string source) { source_ = std::move(source); }
  const std::string& Source() const { return source_; }
  const std::string& Subdomain() const { return subdomain_; }
  // Refused by the server for reason (a short snake_case word), counted at once.
  void Refuse(std::string_view reason);
  // The same for a refusal its decider has counted already (the limits at accept).
  void RefusedAndCounted(std::string_view reason);
  // Ended as one of the outcomes above.
  void EndAs(std::string_view outcome);

  void CountToAgent(std::size_t n);
  void CountToVisitor(std::size_t n);

  // The log line as the text form writes it at the end (without the time stamp).
  std::string Line() const;
  // One HTTP request of the connection and its response, over: its own line (see RequestLine).
  void Exchanged(const HttpExchange& x) const;
  bool Logs() const { return log_; }
  const std::string& Peer() const { return peer_; }

 private:
  // Hands use the event's fields, for a connection that lasted this long; they live as long as
  // the call.
  void WithFields(Clock::duration lasted,
                  const std::function<void(std::span<const base::LogField>)>& use) const;

  Stats& stats_;
  std::string peer_;
  std::string source_ = "?";
  bool log_;
  LimitLog* refusals_;
  std::string subdomain_;
  std::string outcome_;
  std::string reason_;
  std::uint64_t to_agent_ = 0;
  std::uint64_t to_visitor_ = 0;
  Clock::time_point start_ = Clock::now();
};

// A request's line, as the text form writes it (without the time stamp):
//
//   request sub=app peer=127.0.0.2:51234 method=GET path=/x status=200 to_agent=78
//       to_visitor=1234 ms=3 end=complete ua="curl/8.1"
//
// path and ua (the User-Agent, "-" when none) are cut to 200 bytes; status is the final one,
// "-" when none came; to_agent and to_visitor are the request's and its response's bytes as
// sent (interim answers included); ms runs from the request's first byte to the response's
// last; end is complete, upgraded, no_response or partial_response (see follow.hpp).
std::string RequestLine(std::string_view subdomain, std::string_view peer, const HttpExchange& x);

// The visitor's side of a join, seen through its record: what is read from it goes to the
// agent, what is written to it goes to the visitor.
class CountingStream final : public net::DuplexStream {
 public:
  CountingStream(std::shared_ptr<net::DuplexStream> inner, VisitorRecord& record)
      : inner_(std::move(inner)), record_(record) {}

  boost::asio::awaitable<base::IoResult> Read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::IoResult> Write(std::span<const std::uint8_t> buf) override;
  // Forwarding from the agent's stream hands the visitor several runs at once.
  boost::asio::awaitable<base::IoResult> WriteBatch(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  // The agent's end: when the agent sent nothing at all and an answer for that case is set,
  // the visitor gets that answer before the end, rather than an empty reply.
  boost::asio::awaitable<void> CloseWrite() override;
  boost::asio::awaitable<void> Close() override { return inner_->Close(); }
  boost::asio::awaitable<void> Abort() override { return inner_->Abort(); }

  // An HTTP visitor whose stream ends before the agent sent a byte: the agent could not reach
  // its local service, which must not look like an empty success.
  void AnswerIfSilent(std::string answer) { silent_answer_ = std::move(answer); }
  // Every byte either way is shown to follower too, after it went through.
  void Follow(HttpFollower* follower) { follower_ = follower; }
  bool AnsweredSilence() const { return answered_silence_; }

 private:
  std::shared_ptr<net::DuplexStream> inner_;
  VisitorRecord& record_;  // outlives the join the stream is handed to
  std::uint64_t written_ = 0;
  HttpFollower* follower_ = nullptr;
  std::string silent_answer_;
  bool answered_silence_ = false;
};

}  // namespace tunnel::server
