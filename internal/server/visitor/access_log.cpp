#include "internal/server/visitor/access_log.hpp"

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/multiplex/errors.hpp"
#include "internal/server/http/subdomain.hpp"

namespace tunnel::server {

namespace {

// Only the error's own kind counts, not its causes': an error of the tunnel's stream may wrap
// the control connection's socket error, which says nothing about the visitor.
bool RaisedByVisitor(const base::Error& err) {
  if (!err || net::CleanEnd(err)) return false;
  const std::error_code kind = err.Kind();
  if (!kind) return false;
  return kind.category() != base::Category() && kind.category() != multiplex::Category();
}

bool TimedOut(const base::Error& err) {
  return err && err.Kind() == base::make_error_code(base::Errc::kTimeout);
}

}  // namespace

std::string_view OutcomeOf(const net::JoinResult& result) {
  if (net::CleanEnd(result.a_to_b) && net::CleanEnd(result.b_to_a)) return "clean";
  if (TimedOut(result.a_to_b) || TimedOut(result.b_to_a)) return "idle";
  if (RaisedByVisitor(result.a_to_b) || RaisedByVisitor(result.b_to_a)) return "reset_by_visitor";
  return "reset_by_agent";
}

VisitorRecord::VisitorRecord(Stats& stats, std::string peer, bool log, LimitLog* refusals)
    : stats_(stats), peer_(std::move(peer)), log_(log), refusals_(refusals) {
  ++stats_.visitor_connections_open;
}

VisitorRecord::~VisitorRecord() {
  // A path that said nothing lost its visitor before anything was asked of the tunnel.
  if (outcome_.empty()) outcome_ = "reset_by_visitor";
  --stats_.visitor_connections_open;
  stats_.VisitorEnded(outcome_);
  if (!log_) return;
  // Lines anyone can cause at will go through the limiter: refusals, and connections that
  // ended before their request named a subdomain.
  if (refusals_ != nullptr && (outcome_ == "refused" || subdomain_.empty())) {
    refusals_->Bit(outcome_ == "refused" ? reason_ : "no_request_" + outcome_, Line());
  } else {
    base::Log(Line());
  }
}

void VisitorRecord::SetSubdomain(std::string_view subdomain) {
  subdomain_ = subdomain;
}

void VisitorRecord::Refuse(std::string_view reason) {
  RefusedAndCounted(reason);
  stats_.Refused(reason);
}

void VisitorRecord::RefusedAndCounted(std::string_view reason) {
  outcome_ = "refused";
  reason_ = reason;
}

void VisitorRecord::EndAs(std::string_view outcome) {
  outcome_ = outcome;
}

void VisitorRecord::CountToAgent(std::size_t n) {
  to_agent_ += n;
  stats_.bytes_to_agent.fetch_add(n, std::memory_order_relaxed);
}

void VisitorRecord::CountToVisitor(std::size_t n) {
  to_visitor_ += n;
  stats_.bytes_to_visitor.fetch_add(n, std::memory_order_relaxed);
}

std::string VisitorRecord::Line() const {
  // The subdomain comes from the visitor's Host header: anything but a plain label is quoted
  // (and cut short), so a line can neither be split nor gain fields nor grow with the header.
  std::string sub = subdomain_.empty()             ? "-"
                    : IsValidSubdomain(subdomain_) ? subdomain_
                                                   : base::QuoteCut(subdomain_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  std::string end = outcome_.empty() ? "reset_by_visitor" : outcome_;
  if (end == "refused") end += ":" + reason_;
  return "access sub=" + sub + " peer=" + peer_ + " to_agent=" + std::to_string(to_agent_) +
         " to_visitor=" + std::to_string(to_visitor_) + " ms=" + std::to_string(ms) + " end=" + end;
}

boost::asio::awaitable<base::IoResult> CountingStream::Read(std::span<std::uint8_t> buf) {
  base::IoResult r = co_await inner_->Read(buf);
  record_.CountToAgent(r.n);
  co_return r;
}

boost::asio::awaitable<base::IoResult> CountingStream::Write(std::span<const std::uint8_t> buf) {
  base::IoResult r = co_await inner_->Write(buf);
  record_.CountToVisitor(r.n);
  written_ += r.n;
  co_return r;
}

boost::asio::awaitable<base::IoResult> CountingStream::WriteBatch(
    std::span<const std::span<const std::uint8_t>> bufs) {
  base::IoResult r = co_await inner_->WriteBatch(bufs);
  record_.CountToVisitor(r.n);
  written_ += r.n;
  co_return r;
}

boost::asio::awaitable<void> CountingStream::CloseWrite() {
  if (written_ == 0 && !silent_answer_.empty() && !answered_silence_) {
    answered_silence_ = true;
    // The server's own answer: not counted as bytes through the tunnel.
    (void)co_await inner_->Write(std::span(
        reinterpret_cast<const std::uint8_t*>(silent_answer_.data()), silent_answer_.size()));
  }
  co_await inner_->CloseWrite();
}

}  // namespace tunnel::server
