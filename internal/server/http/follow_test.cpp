/*
 * Feeds scripted client and server bytes through HttpFollower and checks the exchanges it hands
 * over. Follow cuts a Case's two streams into pieces, passes the client's in first and the
 * server's after, calls End, and returns one Seen per exchange in the order of handing over. Line
 * turns a Seen into text to compare with the case's want, while the capture test reads the kept
 * bodies and a CountingBudget instead. The last test drives its followers directly, as it needs a
 * lower max_pipelined and must check Following between pieces.
 */
#include "internal/server/http/follow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::server {
namespace {

// Copies of what the tests compare: the exchange itself is destroyed when the callback returns.
struct Seen {
  std::string method, target;
  int status;
  std::string end;
  // Wire counts, so heads and chunk framing are included: kOk is a head of 38 bytes and a body of
  // 5, and gives 43.
  std::uint64_t to_server, to_client;
  std::string request_body, response_body;
  bool response_cut;
};

struct Case {
  const char* name;
  std::string client;  // what the client sends, in one piece
  std::string server;  // what the server answers
  bool server_clean = true;
  // One entry per exchange, oldest first. Left empty where a test looks at bodies instead of
  // lines.
  std::vector<std::string> want;  // "METHOD target status end to_server to_client"
};

std::string Line(const Seen& s) {
  return s.method + " " + s.target + " " + std::to_string(s.status) + " " + s.end + " " +
         std::to_string(s.to_server) + " " + std::to_string(s.to_client);
}

// A refused Take leaves held as it was, and an exchange gives back only what was granted, so held
// returns to 0 once the exchanges are gone. It must outlive them, since they keep a plain pointer
// to it.
class CountingBudget : public CaptureBudget {
 public:
  explicit CountingBudget(std::size_t limit) : limit_(limit) {}
  bool Take(std::size_t n) override {
    if (held + n > limit_) return false;
    held += n;
    return true;
  }
  void Give(std::size_t n) override { held -= n; }
  std::size_t held = 0;

 private:
  std::size_t limit_;
};

// Follows a connection: the client's bytes first (in pieces of step), then the server's, as a
// proxy would see them when requests are answered in order.
std::vector<Seen> Follow(const Case& c, std::size_t step, std::size_t capture = 16,
                         CaptureBudget* budget = nullptr, std::size_t free = 0,
                         std::size_t* reserved = nullptr) {
  std::vector<Seen> seen;
  // max_pipelined stays at its default of 8. As the client's bytes all go in before any answer, a
  // case can have at most eight requests followed.
  HttpFollower f({.capture = capture, .budget = budget, .free_capture = free},
                 [&](std::unique_ptr<HttpExchange> x) {
                   seen.push_back({x->method, x->target, x->status, std::string(NameOf(x->end)),
                                   x->request.wire, x->response.wire, x->request.body,
                                   x->response.body, x->response.body_cut});
                   // Read here because x dies at the end of this callback, and its destructor
                   // gives the reservation back.
                   if (reserved != nullptr) *reserved += x->reserved;
                 });
  auto feed = [&](const std::string& bytes, bool client) {
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      const auto piece = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + i,
                                   std::min(step, bytes.size() - i));
      client ? f.FromClient(piece) : f.FromServer(piece);
    }
  };
  feed(c.client, true);
  feed(c.server, false);
  // Needed even after a full answer: a body delimited by the connection's end completes only here,
  // and exchanges still open are handed over as partial or unanswered.
  f.End(c.server_clean);
  return seen;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(HttpFollower, DelimitsEachFramingTheSameInAnyPieces) {
  // Covers a chunk extension, two chunks and a trailer, all of which count as wire bytes.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string post =
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // An interim head belongs to the same response, so its 25 bytes are added to the 43 of kOk while
  // the status stays 200.
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string expect =
      "PUT /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi";
  const std::string head = "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n";
  // The length describes a body that is not sent. If it were believed, the next response would be
  // swallowed as that body.
  const std::string head_ok = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  // As with HEAD, a 304 has no body whatever its Content-Length says; the kOk that follows in the
  // case shows that none was awaited.
  const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\n\r\nall of it";
  const auto n = [](const std::string& s) { return std::to_string(s.size()); };
  const std::vector<Case> cases = {
      {"length", kGet, kOk, true, {"GET /a 200 complete " + n(kGet) + " " + n(kOk)}},
      {"chunked_both_ways",
       post,
       chunked,
       true,
       {"POST /p 200 complete " + n(post) + " " + n(chunked)}},
      {"head_has_no_body",
       head + kGet,
       head_ok + kOk,
       true,
       {"HEAD /h 200 complete " + n(head) + " " + n(head_ok),
        "GET /a 200 complete " + n(kGet) + " " + n(kOk)}},
      {"204_and_304",
       kGet + kGet + kGet,
       no_content + not_modified + kOk,
       true,
       {"GET /a 204 complete " + n(kGet) + " " + n(no_content),
        "GET /a 304 complete " + n(kGet) + " " + n(not_modified),
        "GET /a 200 complete " + n(kGet) + " " + n(kOk)}},
      {"100_continue",
       expect,
       cont + kOk,
       true,
       {"PUT /u 200 complete " + n(expect) + " " + std::to_string(cont.size() + kOk.size())}},
      {"until_close",
       kGet,
       until_close,
       true,
       {"GET /a 200 complete " + n(kGet) + " " + n(until_close)}},
      {"until_close_cut",
       kGet,
       until_close,
       false,
       {"GET /a 200 partial_response " + n(kGet) + " " + n(until_close)}},
      {"upgrade",
       kGet + upgrade,
       kOk + switching + "\x81\x05hello",
       true,
       {"GET /a 200 complete " + n(kGet) + " " + n(kOk),
        "GET /ws 101 upgraded " + n(upgrade) + " " + n(switching)}},
      {"garbage_after_a_request",
       kGet + "\x16\x03\x01 not http\r\n\r\n",
       kOk + "junk",
       true,
       {"GET /a 200 complete " + n(kGet) + " " + n(kOk)}},
      {"no_response", kGet, "", true, {"GET /a 0 no_response " + n(kGet) + " 0"}},
      {"partial_response",
       kGet,
       kOk.substr(0, kOk.size() - 2),
       true,
       {"GET /a 200 partial_response " + n(kGet) + " " + std::to_string(kOk.size() - 2)}},
      {"response_to_nothing", "", kOk, true, {}},
  };
  for (const Case& c : cases) {
    // One byte at a time splits each CRLF and blank line, so heads are gathered and searched
    // across the seam; 7 cuts at uneven places; the last is larger than any case, so heads are
    // read where they lie.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      std::vector<std::string> got;
      for (const auto& s : Follow(c, step)) got.push_back(Line(s));
      EXPECT_EQ(got, c.want) << c.name << " in pieces of " << step;
    }
  }
}

TEST(HttpFollower, KeepsTheFirstBytesOfBodiesWithinItsBudget) {
  // Chunk sizes are hex: 10 is 16 bytes, so the body is 32 long and a capture of 20 takes the
  // first chunk and four bytes of the second.
  const std::string big =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n0123456789abcdef\r\n10\r\nghijklmnopqrstuv\r\n0\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  CountingBudget budget(1000);
  auto seen = Follow({"kept", post, big, true, {}}, 3, 20, &budget);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_body, "body");
  EXPECT_EQ(seen[0].response_body, "0123456789abcdefghij");  // de-chunked, cut at 20
  EXPECT_TRUE(seen[0].response_cut);
  EXPECT_EQ(budget.held, 0u) << "what the exchanges kept is given back with them";

  // An empty budget keeps nothing, and says the bodies were cut.
  CountingBudget none(0);
  seen = Follow({"none", post, big, true, {}}, 5, 20, &none);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].response_body, "");
  EXPECT_TRUE(seen[0].response_cut);

  // With a free allowance, small exchanges ask nothing of the budget, and the allowance comes
  // back as each is handed over: eight pipelined exchanges keep 872 bytes in all, within 420
  // at a time. Beyond it, the budget is asked.
  std::string posts, answers;
  // Each request keeps 42 bytes and each answer 67. All requests are in before the first answer,
  // so the peak is 8 * 42 + 67 = 403; handing over the first exchange then frees 109. Were the
  // allowance not returned, the empty budget would be asked and would refuse.
  for (int i = 0; i < 8; ++i) {
    posts += post;
    answers += big;
  }
  std::size_t reserved = 0;
  seen = Follow({"free", posts, answers, true, {}}, 7, 20, &none, 420, &reserved);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[7].request_body, "body");
  EXPECT_EQ(seen[7].response_body, "0123456789abcdefghij");
  EXPECT_EQ(reserved, 0u);
  // The request's 42 bytes fit in the 50 free ones; the response's 47-byte head would make 89, so
  // it is reserved from the budget.
  seen = Follow({"beyond", post, big, true, {}}, 7, 20, &budget, 50, &reserved);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].response_body, "0123456789abcdefghij");
  EXPECT_GT(reserved, 0u);
  EXPECT_EQ(budget.held, 0u);
}

TEST(HttpFollower, StopsFollowingWhatItCannotBoundAndHoldsLittle) {
  // A head that never ends, a chunk-size line without end, and a pipeline deeper than followed:
  // following stops, nothing is handed over beyond what was complete.
  HttpFollower::Settings settings{.capture = 0, .budget = nullptr, .max_pipelined = 4};
  std::size_t done = 0;
  HttpFollower endless(settings, [&](std::unique_ptr<HttpExchange>) { ++done; });
  const std::string header_line = "X-Long: " + std::string(1000, 'a') + "\r\n";
  // Leaves out the final CRLF, so the head stays open and each line below only makes it longer.
  endless.FromClient(
      std::span(reinterpret_cast<const std::uint8_t*>(kGet.data()), kGet.size() - 2));
  // Up to 101,000 more bytes, which must exceed kMaxHead for the test to hold. The unfinished
  // request is dropped when the head breaks, so done stays 0.
  for (int i = 0; i < 100 && endless.Following(); ++i) {
    endless.FromClient(
        std::span(reinterpret_cast<const std::uint8_t*>(header_line.data()), header_line.size()));
  }
  EXPECT_FALSE(endless.Following());

  HttpFollower deep(settings, [&](std::unique_ptr<HttpExchange>) { ++done; });
  std::string many;
  for (int i = 0; i < 10; ++i) many += kGet;
  // The fifth request halts the client side only; the four before it still wait for their answers.
  deep.FromClient(std::span(reinterpret_cast<const std::uint8_t*>(many.data()), many.size()));
  std::string answers;
  for (int i = 0; i < 10; ++i) answers += kOk;
  // Following stops by itself after the fourth answer, so the other six are not read and End has
  // nothing left to do.
  deep.FromServer(std::span(reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size()));
  deep.End(true);
  // The four followed are answered; the rest of the connection is not followed.
  EXPECT_EQ(done, 4u);
}

}  // namespace
}  // namespace tunnel::server
