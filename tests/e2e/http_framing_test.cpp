// Every way HTTP/1.1 delimits a message, through the built programs: a raw visitor and a scripted
// local service exchange bytes through tunnel-server and tunnel-agent. The server follows each
// connection as HTTP to write one `request` line per request, while the bytes must still pass
// untouched both ways, whatever the framing, and whatever follows an upgrade or bytes that are
// not HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_service.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::LoopbackService;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr char kToken[] = "framing-token";
// The pause between two writes of a script, so that the pieces cross the tunnel apart and the
// server's follower sees a head or a chunk cut where the script cuts it.
constexpr auto kPause = 30ms;
// How long one read of the visitor may wait: a script that goes wrong fails instead of hanging.
constexpr int kReadTimeoutSeconds = 10;

// Bytes of a script, counted for the request line `request` (its index among the connection's
// lines); -1 for bytes that belong to no request (after an upgrade, or not HTTP). A piece goes
// out in a write of its own unless same_write joins the next piece to it.
struct Piece {
  int request;
  std::string bytes;
  bool same_write = false;
};
constexpr bool kSameWrite = true;

enum class Act {
  kVisitorSends,   // the visitor writes the pieces, the service reads exactly them
  kServiceSends,   // the service writes the pieces, the visitor reads exactly them
  kServiceEnds,    // the service ends its sending side; the visitor reads the end
  kVisitorCloses,  // the visitor closes its socket; the service reads the end
  kVisitorEnds,    // the visitor ends its sending side; the service reads the end
};

struct Step {
  Act act;
  std::vector<Piece> pieces;

  std::string Bytes() const {
    std::string all;
    for (const Piece& p : pieces) all += p.bytes;
    return all;
  }
  // The pieces grouped into the writes that carry them.
  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    bool join = false;
    for (const Piece& p : pieces) {
      if (join) {
        writes.back() += p.bytes;
      } else {
        writes.push_back(p.bytes);
      }
      join = p.same_write;
    }
    return writes;
  }
};

Step V(std::vector<Piece> pieces) {
  return {Act::kVisitorSends, std::move(pieces)};
}
Step S(std::vector<Piece> pieces) {
  return {Act::kServiceSends, std::move(pieces)};
}
Step ServiceEnds() {
  return {Act::kServiceEnds, {}};
}
Step VisitorCloses() {
  return {Act::kVisitorCloses, {}};
}

// The fields of a `request` line a case checks, besides the byte counts, which come from the
// script's pieces.
struct Line {
  std::string method, path, status, end;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Line> lines;

  // The script as played: after the case's own steps each side ends what it has not ended
  // itself, the visitor first, so that every connection ends cleanly and both sides can check
  // that nothing more came.
  std::vector<Step> Played() const {
    std::vector<Step> all = steps;
    auto has = [&](Act a) {
      for (const Step& s : steps) {
        if (s.act == a) return true;
      }
      return false;
    };
    if (!has(Act::kVisitorCloses)) all.push_back({Act::kVisitorEnds, {}});
    if (!has(Act::kServiceEnds)) all.push_back({Act::kServiceEnds, {}});
    return all;
  }
  std::string Sent(Act by) const {
    std::string all;
    for (const Step& s : steps) {
      if (s.act == by) all += s.Bytes();
    }
    return all;
  }
  // The bytes the script counts for request line i in the given direction.
  std::size_t Counted(Act by, int request) const {
    std::size_t n = 0;
    for (const Step& s : steps) {
      if (s.act != by) continue;
      for (const Piece& p : s.pieces) {
        if (p.request == request) n += p.bytes.size();
      }
    }
    return n;
  }
};

// Names the case in gtest's messages.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: app.localhost\r\n" + fields + "\r\n";
}
std::string Get(const std::string& target) {
  return Request("GET", target);
}
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<Case> Cases() {
  const std::string upgrade_request =
      Request("GET", "/chat",
              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  return {
      {"ContentLengthBothWays",
       {V({{0, "POST /form HTTP/1.1\r\nHost: app.localhost\r\nContent-Len"},
           {0, "gth: 11\r\n\r\nhello"},
           {0, " world"}}),
        S({{0, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nthanks"}, {0, ", hello"}, {0, "!!"}}),
        V({{1, Get("/again")}}), S({{1, Ok("again")}})},
       {{"POST", "/form", "200", "complete"}, {"GET", "/again", "200", "complete"}}},

      {"ChunkedResponseWithTrailers",
       {V({{0, Get("/chunks?x=1")}}),
        S({{0,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            "5;name=value\r\nhel"},
           {0, "lo\r\n7;a=b;c=\"d e\"\r\n, world\r\nA\r\n0123"},
           {0, "456789\r\n0;last=yes\r\nX-Sum: 42\r\nX-More: 1\r"},
           {0, "\n\r\n"}}),
        V({{1, Get("/after")}}), S({{1, Ok("after")}})},
       {{"GET", "/chunks?x=1", "200", "complete"}, {"GET", "/after", "200", "complete"}}},

      // The next request follows the last chunk in the same write: the follower must know where
      // the body ends from its chunks alone.
      {"ChunkedRequestBody",
       {V({{0, "POST /upload HTTP/1.1\r\nHost: app.localhost\r\nTransfer-"},
           {0, "Encoding: chunked\r\n\r\n4\r\nWi"},
           {0, "ki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", kSameWrite},
           {1, Get("/next")}}),
        S({{0, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}, {1, Ok("next")}})},
       {{"POST", "/upload", "201", "complete"}, {"GET", "/next", "200", "complete"}}},

      {"HeadHasNoBody",
       {V({{0, Request("HEAD", "/file")}}),
        S({{0, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/plain\r\n\r\n"}}),
        V({{1, Get("/after")}}), S({{1, Ok("after")}})},
       {{"HEAD", "/file", "200", "complete"}, {"GET", "/after", "200", "complete"}}},

      // A 304 may tell the length of the representation it stands for: it still has no body.
      {"NoContentAndNotModified",
       {V({{0, Request("DELETE", "/item")}}),
        S({{0, "HTTP/1.1 204 No Content\r\nX-Gone: yes\r\n\r\n"}}),
        V({{1, Request("GET", "/cached", "If-None-Match: \"v1\"\r\n")}}),
        S({{1, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 5000\r\n\r\n"}}),
        V({{2, Get("/after")}}), S({{2, Ok("after")}})},
       {{"DELETE", "/item", "204", "complete"},
        {"GET", "/cached", "304", "complete"},
        {"GET", "/after", "200", "complete"}}},

      {"ExpectContinue",
       {V({{0, Request("POST", "/big", "Expect: 100-continue\r\nContent-Length: 9\r\n")}}),
        S({{0, "HTTP/1.1 100 Continue\r\n\r\n"}}), V({{0, "some body"}}),
        S({{0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}})},
       {{"POST", "/big", "200", "complete"}}},

      {"CloseDelimitedResponse",
       {V({{0, Get("/stream")}}),
        S({{0, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst part, "},
           {0, "second part"}}),
        ServiceEnds()},
       {{"GET", "/stream", "200", "complete"}}},

      {"Pipelined",
       {V({{0, Get("/one"), kSameWrite}, {1, Get("/two"), kSameWrite}, {2, Get("/three")}}),
        S({{0, Ok("1"), kSameWrite}, {1, Ok("22")}, {2, Ok("333")}})},
       {{"GET", "/one", "200", "complete"},
        {"GET", "/two", "200", "complete"},
        {"GET", "/three", "200", "complete"}}},

      // After the 101 the bytes are another protocol's, even when they look like HTTP.
      {"UpgradeMidConnection",
       {V({{0, Get("/page")}}), S({{0, Ok("page")}}), V({{1, upgrade_request}}),
        S({{1, switching}}),
        V({{-1, "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s},
           {-1, "GET /not-a-request HTTP/1.1\r\nHost: app.localhost\r\n\r\n"}}),
        S({{-1, "\x81\x05hello\x00\xff"s}, {-1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}})},
       {{"GET", "/page", "200", "complete"}, {"GET", "/chat", "101", "upgraded"}}},

      // Bytes that are not HTTP where a request should start: they and everything after them
      // pass untouched, and no more lines come, not even for a valid request later.
      {"GarbageAfterValidRequest",
       {V({{0, Get("/ok")}}), S({{0, Ok("fine")}}),
        V({{-1, "\x16\x03\x01\x00\x05hello\x00 not http\r\n\r\n"s}}),
        S({{-1, "the service answers anything\r\n"}}), V({{-1, Get("/late")}}),
        S({{-1, Ok("late")}})},
       {{"GET", "/ok", "200", "complete"}}},

      {"ServiceCutsResponse",
       {V({{0, Get("/cut")}}),
        S({{0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly the first bytes"}}),
        ServiceEnds()},
       {{"GET", "/cut", "200", "partial_response"}}},

      {"VisitorLeavesBeforeResponse",
       {V({{0, Get("/never")}}), VisitorCloses()},
       {{"GET", "/never", "-", "no_response"}}},
  };
}

// The script the service plays for the next connection it accepts, and what it received.
struct ServiceSide {
  std::mutex mu;
  std::optional<Case> next;
  std::string received;
  std::string error;
  bool done = false;
};

asio::awaitable<void> Pause() {
  asio::steady_timer t(co_await asio::this_coro::executor, kPause);
  co_await t.async_wait(kUse);
}

// Plays the service's part of the script that is due on s.
asio::awaitable<void> PlayService(std::shared_ptr<ServiceSide> side, tcp::socket s) {
  std::optional<Case> script;
  {
    std::lock_guard lock(side->mu);
    script.swap(side->next);
  }
  std::string received, error;
  if (!script) {
    error = "a connection no case was waiting for";
  } else {
    s.set_option(tcp::no_delay(true));
    for (const Step& step : script->Played()) {
      if (step.act == Act::kServiceSends) {
        bool first = true;
        for (const std::string& w : step.Writes()) {
          if (!first) co_await Pause();
          first = false;
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(w), kUse);
          if (ec) error = "write: " + ec.message();
        }
      } else if (step.act == Act::kServiceEnds) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        // The visitor's bytes, or its end: read exactly what is due, then for an end one more
        // read that must find the end and nothing else.
        std::string want = step.Bytes();
        std::string got(want.size(), '\0');
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), kUse);
        received.append(got, 0, n);
        if (ec) error = "read: " + ec.message();
        if (step.act != Act::kVisitorSends && !ec) {
          char extra[4096];
          auto [eec, en] = co_await s.async_read_some(asio::buffer(extra), kUse);
          received.append(extra, en);
          if (!eec) error = "no end where the visitor ended";
        }
      }
      if (!error.empty()) break;
    }
  }
  boost::system::error_code ignored;
  s.close(ignored);
  std::lock_guard lock(side->mu);
  side->received = received;
  side->error = error;
  side->done = true;
}

// A raw TCP visitor on blocking POSIX calls, each read bounded in time.
class Visitor {
 public:
  explicit Visitor(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = "connect failed";
      return;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    peer_ = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }
  ~Visitor() { Close(); }
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;

  // How the server names this visitor in its lines.
  const std::string& peer() const { return peer_; }
  const std::string& error() const { return error_; }
  const std::string& received() const { return received_; }

  void Play(const Case& c) {
    for (const Step& step : c.Played()) {
      if (!error_.empty()) return;
      switch (step.act) {
        case Act::kVisitorSends: {
          bool first = true;
          for (const std::string& w : step.Writes()) {
            if (!first) std::this_thread::sleep_for(kPause);
            first = false;
            if (::send(fd_, w.data(), w.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(w.size())) {
              error_ = "send failed";
            }
          }
          break;
        }
        case Act::kServiceSends: Read(step.Bytes().size()); break;
        case Act::kServiceEnds:
          // The end, and nothing before it.
          if (Read(1) != 0) error_ = "no end where the service ended";
          break;
        case Act::kVisitorEnds: ::shutdown(fd_, SHUT_WR); break;
        case Act::kVisitorCloses: Close(); break;
      }
    }
  }

 private:
  // Reads up to n bytes into received_; returns how many came before the end.
  std::size_t Read(std::size_t n) {
    if (fd_ < 0) return 0;
    std::size_t got = 0;
    char buf[4096];
    while (got < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got), 0);
      if (r <= 0) {
        if (r < 0) error_ = "recv failed or timed out";
        break;
      }
      received_.append(buf, static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string peer_;
  std::string error_;
  std::string received_;
};

// The fields of the server's lines of one kind ("request", "access") for one visitor, in order.
std::vector<std::map<std::string, std::string>> LinesOf(const std::string& log,
                                                        const std::string& kind,
                                                        const std::string& peer) {
  static const std::regex field("([a-z_]+)=(\"(?:[^\"\\\\]|\\\\.)*\"|[^ ]*)");
  std::vector<std::map<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // "<time> <kind> key=value ..."
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space + 1, kind.size() + 1, kind + " ") != 0) {
      continue;
    }
    std::map<std::string, std::string> fields;
    const std::string rest = line.substr(space + kind.size() + 2);
    for (std::sregex_iterator it(rest.begin(), rest.end(), field), stop; it != stop; ++it) {
      std::string value = (*it)[2];
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      fields[(*it)[1]] = value;
    }
    if (fields["peer"] == peer) out.push_back(std::move(fields));
  }
  return out;
}

// One server, its agent and the scripted service for the whole suite; every case is a fresh
// visitor connection. The server runs without and with the inspector: the bytes and the lines
// must be the same either way.
class HttpFraming : public testing::TestWithParam<std::tuple<bool, Case>> {
 protected:
  struct Tunnel {
    std::unique_ptr<Process> server;
    std::unique_ptr<Process> agent;
    std::uint16_t visitors = 0;
  };

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    testsupport::WriteFile(dir_->File("tokens"), std::string(kToken) + "\n");
    side_ = std::make_shared<ServiceSide>();
    service_ = new LoopbackService(
        [side = side_](tcp::socket s) { return PlayService(side, std::move(s)); });
  }
  static void TearDownTestSuite() {
    for (Tunnel& t : tunnels_) {
      t.agent.reset();
      t.server.reset();
    }
    delete service_;
    service_ = nullptr;
    side_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  // The tunnel of the mode, started on first use.
  static Tunnel* TunnelFor(bool inspect) {
    Tunnel& t = tunnels_[inspect ? 1 : 0];
    if (t.server) return t.visitors != 0 ? &t : nullptr;
    std::vector<std::string> argv = {TUNNEL_SERVER_BIN,   "-listen",     "127.0.0.1:0",
                                     "-public",           "127.0.0.1:0", "-tokens-file",
                                     dir_->File("tokens")};
    if (inspect) argv.push_back("-inspect");
    t.server = Process::Start(argv);
    if (!t.server || !t.server->WaitForStderr("Visitors: listening", 10s)) {
      ADD_FAILURE() << "the server did not start: " << (t.server ? t.server->Stderr() : "");
      return nullptr;
    }
    std::smatch m;
    const std::string log = t.server->Stderr();
    std::regex_search(log, m, std::regex("Agents: listening on [0-9.]+:([0-9]+)"));
    const std::string control = m[1];
    std::regex_search(log, m, std::regex("Visitors: listening on [0-9.]+:([0-9]+)"));
    const auto visitors = static_cast<std::uint16_t>(std::stoi(m[1]));
    t.agent = Process::Start({TUNNEL_AGENT_BIN, "-server", "127.0.0.1:" + control, "-local",
                              service_->Addr(), "-subdomain", "app", "-token", kToken},
                             {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}});
    if (!t.agent || !t.agent->WaitForStderr("Tunnel established!", 20s) ||
        !t.server->WaitForStderr("Agent connected", 10s)) {
      ADD_FAILURE() << "the agent did not connect: " << (t.agent ? t.agent->Stderr() : "")
                    << t.server->Stderr();
      return nullptr;
    }
    t.visitors = visitors;
    return &t;
  }

  static TempDir* dir_;
  static std::shared_ptr<ServiceSide> side_;
  static LoopbackService* service_;
  static Tunnel tunnels_[2];
};

TempDir* HttpFraming::dir_ = nullptr;
std::shared_ptr<ServiceSide> HttpFraming::side_;
LoopbackService* HttpFraming::service_ = nullptr;
HttpFraming::Tunnel HttpFraming::tunnels_[2];

TEST_P(HttpFraming, BytesPassUntouchedAndEachRequestIsLogged) {
  const Case& c = std::get<1>(GetParam());
  Tunnel* tunnel = TunnelFor(std::get<0>(GetParam()));
  ASSERT_NE(tunnel, nullptr);
  {
    std::lock_guard lock(side_->mu);
    side_->next = c;
    side_->received.clear();
    side_->error.clear();
    side_->done = false;
  }
  Visitor visitor(tunnel->visitors);
  visitor.Play(c);
  EXPECT_EQ(visitor.error(), "");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(side_->mu);
        return side_->done;
      },
      20s))
      << "the service never finished its script";
  {
    std::lock_guard lock(side_->mu);
    EXPECT_EQ(side_->error, "");
    EXPECT_EQ(side_->received, c.Sent(Act::kVisitorSends)) << "what the service received";
  }
  EXPECT_EQ(visitor.received(), c.Sent(Act::kServiceSends)) << "what the visitor received";

  // The connection's own line comes once it has ended on the server; its request lines by then.
  Process& server = *tunnel->server;
  ASSERT_TRUE(WaitUntil([&] {
    return !LinesOf(server.Stderr(), "access", visitor.peer()).empty();
  })) << server.Stderr();
  WaitUntil(
      [&] { return LinesOf(server.Stderr(), "request", visitor.peer()).size() >= c.lines.size(); },
      5s);
  const auto lines = LinesOf(server.Stderr(), "request", visitor.peer());
  ASSERT_EQ(lines.size(), c.lines.size()) << server.Stderr();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("request line " + std::to_string(i));
    auto field = [&](const std::string& key) {
      auto it = lines[i].find(key);
      return it == lines[i].end() ? "(none)" : it->second;
    };
    const Line& want = c.lines[i];
    const int index = static_cast<int>(i);
    EXPECT_EQ(field("sub"), "app");
    EXPECT_EQ(field("method"), want.method);
    EXPECT_EQ(field("path"), want.path);
    EXPECT_EQ(field("status"), want.status);
    EXPECT_EQ(field("end"), want.end);
    EXPECT_EQ(field("to_agent"), std::to_string(c.Counted(Act::kVisitorSends, index)));
    EXPECT_EQ(field("to_visitor"), std::to_string(c.Counted(Act::kServiceSends, index)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpFraming,
                         testing::Combine(testing::Bool(), testing::ValuesIn(Cases())),
                         [](const testing::TestParamInfo<HttpFraming::ParamType>& info) {
                           return std::get<1>(info.param).name +
                                  (std::get<0>(info.param) ? "_Inspect" : "_Plain");
                         });

}  // namespace
}  // namespace tunnel
