#include "internal/server/http/follow.hpp"

#include <cstring>
#include <optional>

#include "internal/server/http/head.hpp"
#include "internal/server/http/reply.hpp"

namespace tunnel::server {

namespace {
// A chunk-size line (with its extensions) longer than this is no HTTP we follow.
constexpr std::size_t kMaxChunkLine = 4096;
// Of a request's method, target and User-Agent, this much is kept (the head holds all of them).
constexpr std::size_t kMaxKeptField = 8192;

// The chunk size at the start of a chunk-size line ("1a;ext=v" or "1a  "); nullopt when the line
// does not start with hex digits or the number does not fit.
std::optional<std::uint64_t> ChunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (size > (std::uint64_t{1} << 59)) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  if (i == 0) return std::nullopt;
  for (; i < line.size(); ++i) {
    if (line[i] == ';') break;
    if (line[i] != ' ' && line[i] != '\t') return std::nullopt;
  }
  return size;
}

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool EqualsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// What framing needs of a head, read as strictly as a server reads one: CRLF line ends, a field
// name a token directly followed by its colon, no folded lines, no control characters in values,
// Content-Length only digits (repeats must agree). It only looks: nothing is copied or allocated.
struct HeadInfo {
  std::string_view method, target, user_agent;
  int status = 0;
  bool chunked = false;       // Transfer-Encoding ends in chunked
  bool other_coding = false;  // Transfer-Encoding is there and does not
  std::optional<std::uint64_t> length;
};

bool IsVersion(std::string_view v) {
  return v == "HTTP/1.1" || v == "HTTP/1.0";
}

// head: complete, the blank line that ends it included.
bool ScanHead(std::string_view head, bool request, HeadInfo& out) {
  std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return false;
  const std::string_view first = head.substr(0, eol);
  if (request) {
    const std::size_t sp1 = first.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    out.method = first.substr(0, sp1);
    out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (char c : out.method) {
      if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    }
    for (char c : out.target) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    if (!IsVersion(first.substr(sp2 + 1))) return false;
  } else {
    if (first.size() < 12 || !IsVersion(first.substr(0, 8)) || first[8] != ' ') return false;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (first[i] < '0' || first[i] > '9') return false;
      status = status * 10 + (first[i] - '0');
    }
    if ((first.size() > 12 && first[12] != ' ') || status < 100) return false;
    out.status = status;
  }
  std::size_t pos = eol + 2;
  for (;;) {
    eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) return true;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    }
    const std::string_view value = TrimOws(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (EqualsLower(name, "content-length")) {
      // A list of equal values ("5, 5") is one length; any other has none a reader can trust.
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = TrimOws(rest.substr(0, comma));
        if (item.empty() || item.size() > 18) return false;
        std::uint64_t n = 0;
        for (char c : item) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (out.length && *out.length != n) return false;
        out.length = n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (EqualsLower(name, "transfer-encoding")) {
      // The codings of a later line come after an earlier line's: the last one counts.
      const std::size_t comma = value.rfind(',');
      const std::string_view last =
          TrimOws(comma == std::string_view::npos ? value : value.substr(comma + 1));
      out.chunked = EqualsLower(last, "chunked");
      out.other_coding = !out.chunked;
    } else if (request && EqualsLower(name, "user-agent")) {
      out.user_agent = value;
    }
  }
}
}  // namespace

std::string_view NameOf(ExchangeEnd end) {
  switch (end) {
    case ExchangeEnd::kComplete: return "complete";
    case ExchangeEnd::kUpgraded: return "upgraded";
    case ExchangeEnd::kNoResponse: return "no_response";
    case ExchangeEnd::kPartialResponse: return "partial_response";
  }
  return "?";
}

// One direction's messages, one after another.
class HttpFollower::Reader {
 public:
  Reader(HttpFollower& f, bool requests) : f_(f), requests_(requests) {}

  void Feed(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !halted_ && !f_.stopped_) {
      switch (state_) {
        case State::kHead: i += ReadHead(p + i, n - i); break;
        case State::kLength:
        case State::kChunkData: {
          const std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
          Body(p + i, take);
          i += take;
          remaining_ -= take;
          if (remaining_ == 0) {
            if (state_ == State::kLength) {
              MessageDone();
            } else {
              state_ = State::kChunkCrlf;
              crlf_ = 0;
            }
          }
          break;
        }
        case State::kChunkCrlf: {
          const char want = crlf_ == 0 ? '\r' : '\n';
          Wire(1);
          if (static_cast<char>(p[i++]) != want) {
            Broken();
            break;
          }
          if (++crlf_ == 2) state_ = State::kChunkSize;
          break;
        }
        case State::kChunkSize:
        case State::kTrailers: i += ReadLine(p + i, n - i); break;
        case State::kUntilClose:
          Body(p + i, n - i);
          i = n;
          break;
      }
    }
  }

  // The connection ended: a message delimited by its end is complete when it ended cleanly.
  bool EndsCleanly(bool clean) const { return clean && state_ == State::kUntilClose; }
  // Bytes of the current message were seen (a response begun).
  bool Begun() const { return state_ != State::kHead || !buf_.empty(); }
  void Halt() { halted_ = true; }
  bool Halted() const { return halted_; }

 private:
  enum class State { kHead, kLength, kChunkSize, kChunkData, kChunkCrlf, kTrailers, kUntilClose };

  HttpExchange* Current() {
    if (requests_) return f_.open_.empty() ? nullptr : f_.open_.back().exchange.get();
    return f_.answered_ < f_.open_.size() ? f_.open_[f_.answered_].exchange.get() : nullptr;
  }
  HttpMessage* Message() {
    HttpExchange* x = Current();
    if (x == nullptr) return nullptr;
    return requests_ ? &x->request : &x->response;
  }
  void Wire(std::size_t n) {
    if (HttpMessage* m = Message()) m->wire += n;
  }

  // Reads head bytes; the count taken. A head that arrives whole in one piece (the usual case)
  // is read where it lies; one in pieces is gathered in buf_.
  std::size_t ReadHead(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    if (buf_.empty()) {
      // Empty lines before a request are allowed (and seen after a body some clients end with
      // an extra CRLF).
      while (i < n && (p[i] == '\r' || p[i] == '\n')) ++i;
      if (i == n) return n;
      if (!Begin()) return n;
    }
    const std::string_view piece(reinterpret_cast<const char*>(p + i), n - i);
    std::size_t end = std::string_view::npos;  // in piece, just past the blank line
    if (!buf_.empty()) {
      // The blank line may begin in what was gathered: look across the seam.
      char seam[6];
      const std::size_t held = std::min<std::size_t>(3, buf_.size());
      const std::size_t fresh = std::min<std::size_t>(3, piece.size());
      std::memcpy(seam, buf_.data() + buf_.size() - held, held);
      std::memcpy(seam + held, piece.data(), fresh);
      const std::size_t at = std::string_view(seam, held + fresh).find(kHeadEnd);
      if (at != std::string_view::npos) end = at + kHeadEnd.size() - held;
    }
    if (end == std::string_view::npos) {
      const std::size_t at = piece.find(kHeadEnd);
      if (at != std::string_view::npos) end = at + kHeadEnd.size();
    }
    const std::size_t take = end == std::string_view::npos ? piece.size() : end;
    Wire(take);
    if (buf_.size() + take > kMaxHead) {
      Broken();
      return n;
    }
    if (end == std::string_view::npos) {
      buf_.append(piece);
      return n;
    }
    std::string_view head = piece.substr(0, end);
    if (!buf_.empty()) {
      buf_.append(head);
      head = buf_;
    }
    if (requests_) {
      RequestHead(head);
    } else {
      ResponseHead(head);
    }
    return i + take;
  }

  // A message starts: a request opens an exchange; a response needs one to answer.
  bool Begin() {
    if (requests_) {
      if (f_.open_.size() - f_.answered_ >= f_.settings_.max_pipelined) {
        Broken();
        return false;
      }
      Open open;
      open.exchange = std::make_unique<HttpExchange>();
      open.exchange->began = HttpExchange::Clock::now();
      open.exchange->budget = f_.settings_.budget;
      f_.open_.push_back(std::move(open));
      return true;
    }
    if (Current() == nullptr) {
      // Bytes from the server that answer nothing.
      Broken();
      return false;
    }
    return true;
  }

  // text: the whole head, in the piece read or in buf_.
  void RequestHead(std::string_view text) {
    HeadInfo head;
    if (!ScanHead(text, true, head)) {
      Broken();
      return;
    }
    Open& open = f_.open_.back();
    HttpExchange& x = *open.exchange;
    x.method = head.method.substr(0, kMaxKeptField);
    x.target = head.target.substr(0, kMaxKeptField);
    x.user_agent = head.user_agent.substr(0, kMaxKeptField);
    open.connect = head.method == "CONNECT";
    open.head = head.method == "HEAD";
    KeepHead(x, x.request, text);
    buf_.clear();
    if (head.chunked) {
      state_ = State::kChunkSize;
    } else if (head.other_coding) {
      // A request body of another coding has no length a reader can find.
      Broken();
    } else if (head.length && *head.length > 0) {
      state_ = State::kLength;
      remaining_ = *head.length;
    } else {
      MessageDone();
    }
  }

  void ResponseHead(std::string_view text) {
    HeadInfo head;
    if (!ScanHead(text, false, head)) {
      Broken();
      return;
    }
    const int status = head.status;
    Open& open = f_.open_[f_.answered_];
    HttpExchange& x = *open.exchange;
    KeepHead(x, x.response, text);
    buf_.clear();
    if (status == 101 || (open.connect && status / 100 == 2)) {
      // The rest of the connection is another protocol.
      x.status = status;
      open.response_done = true;
      ++f_.answered_;
      f_.Finish(ExchangeEnd::kUpgraded);
      return;
    }
    if (status / 100 == 1) return;  // an interim answer: the final one follows
    x.status = status;
    if (open.head || status == 204 || status == 304) {
      MessageDone();
    } else if (head.chunked) {
      state_ = State::kChunkSize;
    } else if (head.other_coding) {
      state_ = State::kUntilClose;
    } else if (head.length) {
      if (*head.length == 0) {
        MessageDone();
      } else {
        state_ = State::kLength;
        remaining_ = *head.length;
      }
    } else {
      state_ = State::kUntilClose;
    }
  }

  // Heads are kept with bodies, within the same budget: a head that does not fit is left out.
  void KeepHead(HttpExchange& x, HttpMessage& m, std::string_view text) {
    if (f_.settings_.capture == 0 || !Reserve(x, text.size())) return;
    m.head += text;
  }

  // Room for n more bytes kept of x: from the follower's allowance, or else from the budget.
  bool Reserve(HttpExchange& x, std::size_t n) {
    if (f_.unreserved_ + n <= f_.settings_.free_capture) {
      f_.unreserved_ += n;
      x.unreserved += n;
      return true;
    }
    if (x.budget != nullptr && !x.budget->Take(n)) return false;
    if (x.budget != nullptr) x.reserved += n;
    return true;
  }

  // A chunk-size line, or a trailer line; the count taken.
  std::size_t ReadLine(const std::uint8_t* p, std::size_t n) {
    const void* nl = std::memchr(p, '\n', n);
    const std::size_t take = nl == nullptr ? n : static_cast<const std::uint8_t*>(nl) - p + 1;
    buf_.append(reinterpret_cast<const char*>(p), take);
    Wire(take);
    if (buf_.size() > (state_ == State::kTrailers ? kMaxHead : kMaxChunkLine)) {
      Broken();
      return n;
    }
    if (nl == nullptr) return take;
    if (buf_.size() < 2 || buf_[buf_.size() - 2] != '\r') {
      Broken();
      return n;
    }
    const std::string_view line(buf_.data(), buf_.size() - 2);
    if (state_ == State::kChunkSize) {
      const auto size = ChunkSize(line);
      if (!size) {
        Broken();
        return n;
      }
      if (*size == 0) {
        state_ = State::kTrailers;
        trailers_ = 0;
      } else {
        state_ = State::kChunkData;
        remaining_ = *size;
      }
    } else if (line.empty()) {
      MessageDone();
    } else if ((trailers_ += buf_.size()) > kMaxHead) {
      Broken();
      return n;
    }
    buf_.clear();
    return take;
  }

  void Body(const std::uint8_t* p, std::size_t n) {
    HttpMessage* m = Message();
    if (m == nullptr) return;
    m->wire += n;
    m->body_size += n;
    const std::size_t capture = f_.settings_.capture;
    if (capture == 0 || m->body_cut) return;
    std::size_t take = std::min(capture - std::min(capture, m->body.size()), n);
    if (take > 0) {
      if (Reserve(*Current(), take)) {
        m->body.append(reinterpret_cast<const char*>(p), take);
      } else {
        take = 0;
      }
    }
    if (take < n) m->body_cut = true;
  }

  void MessageDone() {
    state_ = State::kHead;
    buf_.clear();
    if (requests_) {
      f_.open_.back().request_done = true;
    } else {
      Open& open = f_.open_[f_.answered_];
      open.response_done = true;
      open.exchange->end = ExchangeEnd::kComplete;
      open.exchange->ended = HttpExchange::Clock::now();
      ++f_.answered_;
    }
    f_.HandOver();
  }

  // Bytes that are not HTTP as we follow it: this direction is done with. A request side that
  // breaks still lets the responses to the requests before it be followed to their end.
  void Broken() {
    halted_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    if (requests_) {
      // The request being read when it broke is no request.
      if (!f_.open_.empty() && !f_.open_.back().request_done && f_.answered_ < f_.open_.size()) {
        f_.open_.pop_back();
      }
      if (f_.answered_ == f_.open_.size()) f_.Stop();
    } else {
      f_.Stop();
    }
  }

  HttpFollower& f_;
  const bool requests_;
  State state_ = State::kHead;
  std::string buf_;
  std::uint64_t remaining_ = 0;
  std::size_t trailers_ = 0;
  int crlf_ = 0;
  bool halted_ = false;
};

HttpFollower::HttpFollower(Settings settings, Done done)
    : settings_(settings),
      done_(std::move(done)),
      requests_(std::make_unique<Reader>(*this, true)),
      responses_(std::make_unique<Reader>(*this, false)) {}

HttpFollower::~HttpFollower() = default;

void HttpFollower::FromClient(std::span<const std::uint8_t> bytes) {
  if (stopped_ || bytes.empty()) return;
  requests_->Feed(bytes.data(), bytes.size());
}

void HttpFollower::FromServer(std::span<const std::uint8_t> bytes) {
  if (stopped_ || bytes.empty()) return;
  responses_->Feed(bytes.data(), bytes.size());
}

void HttpFollower::End(bool server_clean) {
  if (stopped_) return;
  if (answered_ < open_.size() && responses_->EndsCleanly(server_clean)) {
    Open& open = open_[answered_];
    open.response_done = true;
    open.exchange->end = ExchangeEnd::kComplete;
    open.exchange->ended = HttpExchange::Clock::now();
    ++answered_;
  }
  ended_ = true;
  Stop();
}

void HttpFollower::HandOver() {
  // Once the requests side broke, nothing more is asked: following ends with the last answer.
  while (!open_.empty() && open_.front().response_done && (open_.front().request_done || ended_)) {
    auto x = std::move(open_.front().exchange);
    open_.pop_front();
    --answered_;
    unreserved_ -= x->unreserved;
    if (done_) done_(std::move(x));
  }
  if (requests_ && requests_->Halted() && answered_ == open_.size()) Stop();
}

void HttpFollower::Finish(ExchangeEnd end) {
  // An upgrade: the exchange it answered ends so, and no byte after it is HTTP.
  if (answered_ > 0) {
    open_[answered_ - 1].exchange->end = end;
    open_[answered_ - 1].exchange->ended = HttpExchange::Clock::now();
    open_[answered_ - 1].request_done = true;
  }
  Stop();
}

void HttpFollower::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Every exchange still open is handed over as far as it got.
  const auto now = HttpExchange::Clock::now();
  for (std::size_t i = 0; i < open_.size(); ++i) {
    Open& open = open_[i];
    if (!open.response_done) {
      open.exchange->end = (i == answered_ && responses_->Begun()) ? ExchangeEnd::kPartialResponse
                                                                   : ExchangeEnd::kNoResponse;
      open.exchange->ended = now;
    }
  }
  std::deque<Open> open = std::move(open_);
  open_.clear();
  answered_ = 0;
  unreserved_ = 0;
  for (auto& o : open) {
    if (done_) done_(std::move(o.exchange));
  }
}

}  // namespace tunnel::server
