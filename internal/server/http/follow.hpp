// Following a connection's bytes as HTTP/1.1 while they pass through untouched: each request and
// its response are delimited (Content-Length, chunked, close-delimited, interim 1xx answers,
// HEAD, 204 and 304, upgrades and CONNECT), and every exchange is handed over when it is over.
// Nothing is held back or changed: the follower only looks at the bytes after they were passed
// on. What it keeps is bounded: a head while it arrives (kMaxHead), a chunk-size or trailer line,
// and, when asked, the first bytes of each body. A connection that stops being HTTP (an upgrade,
// bytes that do not parse, a pipeline deeper than the follower keeps) is no longer followed from
// there on; the bytes still flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tunnel::server {

// Bytes the follower may keep of bodies, shared by every connection it follows: a reservation
// either fits under the limit or is refused (the body is then marked as cut).
class CaptureBudget {
 public:
  virtual ~CaptureBudget() = default;
  virtual bool Take(std::size_t n) = 0;
  virtual void Give(std::size_t n) = 0;
};

// One side of an exchange as it went by.
struct HttpMessage {
  // As sent. A response's interim (1xx) heads come before its final one.
  std::string head;
  // The first bytes of the body, de-chunked (only when bodies are kept).
  std::string body;
  std::uint64_t body_size = 0;
  bool body_cut = false;   // body_size is more than body holds
  std::uint64_t wire = 0;  // bytes on the connection: head, body and its framing
};

enum class ExchangeEnd { kComplete, kUpgraded, kNoResponse, kPartialResponse };
std::string_view NameOf(ExchangeEnd end);

struct HttpExchange {
  using Clock = std::chrono::steady_clock;
  std::string method;
  std::string target;
  std::string user_agent;
  int status = 0;  // the final status, 0 while none came
  HttpMessage request;
  HttpMessage response;
  ExchangeEnd end = ExchangeEnd::kNoResponse;
  Clock::time_point began;
  Clock::time_point ended;
  // Bytes kept (heads and bodies) taken from the budget for this exchange; given back by
  // whoever lets it go last (ReleaseCapture).
  std::size_t reserved = 0;
  // Bytes kept without a reservation, within the follower's free_capture.
  std::size_t unreserved = 0;
  CaptureBudget* budget = nullptr;

  HttpExchange() = default;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange() { ReleaseCapture(); }
  void ReleaseCapture() {
    if (budget != nullptr && reserved != 0) budget->Give(reserved);
    reserved = 0;
  }
};

class HttpFollower {
 public:
  struct Settings {
    // Body bytes kept per message (0: none; heads are then not kept either). Heads and bodies
    // kept count against budget.
    std::size_t capture = 0;
    CaptureBudget* budget = nullptr;
    // What the open exchanges may keep in all without asking budget: small requests and answers,
    // the most common, then touch no counter shared by the loops. Whoever takes an exchange
    // over counts all it holds (reserved and unreserved).
    std::size_t free_capture = 4096;
    // Requests sent ahead of their responses that are followed; deeper, following stops.
    std::size_t max_pipelined = 8;
  };
  using Done = std::function<void(std::unique_ptr<HttpExchange>)>;

  HttpFollower(Settings settings, Done done);
  ~HttpFollower();
  HttpFollower(const HttpFollower&) = delete;
  HttpFollower& operator=(const HttpFollower&) = delete;

  // Bytes the client sent (they went on to the server), and bytes the server sent.
  void FromClient(std::span<const std::uint8_t> bytes);
  void FromServer(std::span<const std::uint8_t> bytes);
  // The connection is over; server_clean: the server's side ended cleanly (which ends a
  // response delimited by the connection's end). Exchanges still open are handed over.
  void End(bool server_clean);

  bool Following() const { return !stopped_; }

 private:
  class Reader;
  void Finish(ExchangeEnd end);
  void Stop();
  // Hands over the front exchanges that are done both ways.
  void HandOver();

  Settings settings_;
  Done done_;
  std::unique_ptr<Reader> requests_;
  std::unique_ptr<Reader> responses_;
  // Requests in order; the front is the one the next response answers.
  struct Open {
    std::unique_ptr<HttpExchange> exchange;
    bool request_done = false;
    bool response_done = false;
    bool connect = false;
    bool head = false;
  };
  std::deque<Open> open_;
  // How many of open_ have their response complete (they form a prefix).
  std::size_t answered_ = 0;
  // Bytes the open exchanges keep within free_capture.
  std::size_t unreserved_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
  friend class Reader;
};

}  // namespace tunnel::server
