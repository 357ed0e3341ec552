#include "internal/server/visitor/access_log.hpp"

#include <span>

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/multiplex/errors.hpp"
#include "internal/server/http/subdomain.hpp"

namespace tunnel::server {

namespace {

constexpr std::string_view kAccess = "access";
constexpr std::string_view kRequest = "request";
// Bytes of a request's target and User-Agent a line shows.
constexpr std::size_t kRequestShown = 200;
// Bytes of a Host header's subdomain that a line shows when it is no valid subdomain.
constexpr std::size_t kSubdomainShown = 100;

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
  const Clock::duration lasted = Clock::now() - start_;
  --stats_.visitor_connections_open;
  stats_.VisitorEnded(outcome_, lasted);
  if (!log_) return;
  WithFields(lasted, [&](std::span<const base::LogField> fields) {
    // Lines anyone can cause at will go through the limiter: refusals, and connections that
    // ended before their request named a subdomain.
    if (refusals_ != nullptr && (outcome_ == "refused" || subdomain_.empty())) {
      refusals_->Bit(outcome_ == "refused" ? reason_ : "no_request_" + outcome_, kAccess, fields);
    } else {
      base::LogEvent(kAccess, fields);
    }
  });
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

void VisitorRecord::WithFields(
    Clock::duration lasted, const std::function<void(std::span<const base::LogField>)>& use) const {
  // The subdomain comes from the visitor's Host header: anything but a plain label is cut short
  // (and quoted or escaped by the log's form), so a line can neither be split nor gain fields
  // nor grow with the header.
  std::string sub = subdomain_.empty()             ? "-"
                    : IsValidSubdomain(subdomain_) ? subdomain_
                                                   : base::CutText(subdomain_, kSubdomainShown);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count();
  std::string end = outcome_.empty() ? "reset_by_visitor" : outcome_;
  if (end == "refused") end += ":" + reason_;
  const base::LogField fields[] = {
      {"sub", sub}, {"peer", peer_}, {"to_agent", to_agent_}, {"to_visitor", to_visitor_},
      {"ms", ms},   {"end", end},
  };
  use(fields);
}

std::string VisitorRecord::Line() const {
  std::string line;
  WithFields(Clock::now() - start_, [&](std::span<const base::LogField> fields) {
    line = base::EventText(kAccess, fields);
  });
  return line;
}

namespace {
// Calls use with the fields of x's line; they live as long as the call.
template <class Use>
void WithRequestFields(std::string_view subdomain, std::string_view peer, const HttpExchange& x,
                       Use&& use) {
  const std::string path = base::CutText(x.target, kRequestShown);
  const std::string ua = x.user_agent.empty() ? "-" : base::CutText(x.user_agent, kRequestShown);
  const std::string method = base::CutText(x.method, 20);
  const std::string status = x.status == 0 ? "-" : std::to_string(x.status);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(x.ended - x.began).count();
  const base::LogField fields[] = {
      {"sub", subdomain},
      {"peer", peer},
      {"method", method},
      {"path", path},
      {"status", status},
      {"to_agent", x.request.wire},
      {"to_visitor", x.response.wire},
      {"ms", ms},
      {"end", NameOf(x.end)},
      {"ua", ua},
  };
  use(std::span<const base::LogField>(fields));
}
}  // namespace

std::string RequestLine(std::string_view subdomain, std::string_view peer, const HttpExchange& x) {
  std::string line;
  WithRequestFields(subdomain, peer, x, [&](std::span<const base::LogField> fields) {
    line = base::EventText(kRequest, fields);
  });
  return line;
}

void VisitorRecord::Exchanged(const HttpExchange& x) const {
  if (!log_) return;
  WithRequestFields(subdomain_, peer_, x, [](std::span<const base::LogField> fields) {
    base::LogEvent(kRequest, fields);
  });
}

boost::asio::awaitable<base::IoResult> CountingStream::Read(std::span<std::uint8_t> buf) {
  base::IoResult r = co_await inner_->Read(buf);
  record_.CountToAgent(r.n);
  if (follower_ != nullptr) follower_->FromClient(buf.first(r.n));
  co_return r;
}

boost::asio::awaitable<base::IoResult> CountingStream::Write(std::span<const std::uint8_t> buf) {
  base::IoResult r = co_await inner_->Write(buf);
  record_.CountToVisitor(r.n);
  written_ += r.n;
  if (follower_ != nullptr) follower_->FromServer(buf.first(r.n));
  co_return r;
}

boost::asio::awaitable<base::IoResult> CountingStream::WriteBatch(
    std::span<const std::span<const std::uint8_t>> bufs) {
  base::IoResult r = co_await inner_->WriteBatch(bufs);
  record_.CountToVisitor(r.n);
  written_ += r.n;
  if (follower_ != nullptr) {
    std::size_t left = r.n;
    for (const auto& b : bufs) {
      if (left == 0) break;
      const std::size_t n = std::min(left, b.size());
      follower_->FromServer(b.first(n));
      left -= n;
    }
  }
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
