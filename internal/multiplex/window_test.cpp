// Growing receive windows in the server role: the increments a reader's pace earns, the caps
// per stream and per session, and the budget a stream gives back when it ends. The core is
// driven with explicit times; one session test shows the round trip measured by a real ping.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "internal/multiplex/protocol.hpp"
#include "internal/multiplex/session.hpp"
#include "internal/multiplex/test_peer.hpp"

namespace tunnel::multiplex {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using TimePoint = Core::TimePoint;
constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kData = FrameType::kData;
constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * 1024;

Header H(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  return Header{kProtoVersion, static_cast<std::uint8_t>(t), flags, id, len};
}

Options Growing(std::uint32_t cap, std::uint64_t budget) {
  Options o;
  o.grow_stream_windows = true;
  o.max_grown_stream_window = cap;
  o.grown_window_budget = budget;
  return o;
}

// A core in the server role whose streams are bare records, with a clock the test moves.
struct Server {
  explicit Server(const Options& o)
      : core(o, false, [](std::uint32_t) { return std::make_shared<detail::StreamRecord>(); }) {}

  // Opens a stream and takes the peer's acknowledgement.
  std::shared_ptr<detail::StreamRecord> Open() {
    auto opened = core.Open(now);
    EXPECT_FALSE(opened.err);
    Feed(H(kWU, kFlagAck, opened.stream->id, 0));
    return opened.stream;
  }
  std::vector<detail::Action> Feed(const Header& h) {
    Core::Actions out;
    core.OnHeader(h, out);
    return out.list;
  }
  // The peer fills the whole window; the reader, later by step, reads everything. Returns the
  // increment that read sent (0 for none).
  std::uint32_t Round(detail::StreamRecord& s, std::chrono::milliseconds step) {
    const std::uint32_t n = s.recv_window;
    auto acts = Feed(H(kData, 0, s.id, n));
    EXPECT_EQ(acts.back().kind, detail::Action::Kind::kDeliver);
    Core::Stored(s, n);
    now += step;
    auto credit = core.Credit(s, 0, 0, now);
    // Whatever the growth, the window is the maximum less what is still buffered.
    EXPECT_EQ(s.recv_window, core.MaxWindow(s));
    return credit ? Decode(*credit).length : 0;
  }
  std::vector<std::uint32_t> Rounds(detail::StreamRecord& s, int n,
                                    std::chrono::milliseconds step) {
    std::vector<std::uint32_t> got;
    for (int i = 0; i < n; ++i) got.push_back(Round(s, step));
    return got;
  }

  Core core;
  TimePoint now = TimePoint{} + 1h;
};

TEST(WindowGrowthTest, IncrementsFollowTheReadersPaceUpToTheStreamCap) {
  constexpr std::uint32_t k256 = 256 * kKiB;
  struct Case {
    const char* name;
    Options opts;
    std::chrono::milliseconds rtt;  // 0: never measured
    std::chrono::milliseconds step;
    std::vector<std::uint32_t> increments;
  };
  const Options off;
  const Options on = Growing(2 * kMiB, 64 * kMiB);
  const Case cases[] = {
      {"growth off", off, 50ms, 1ms, {k256, k256, k256, k256, k256}},
      {"no round trip measured", on, 0ms, 1ms, {k256, k256, k256, k256, k256}},
      {"reader slower than two round trips", on, 50ms, 100ms, {k256, k256, k256, k256, k256}},
      {"fast reader, doubling to the cap", on, 50ms, 99ms, {512 * kKiB, kMiB, 2 * kMiB, 2 * kMiB}},
      {"cap that is no power of two",
       Growing(3 * kMiB, 64 * kMiB),
       20ms,
       1ms,
       {512 * kKiB, kMiB, 2 * kMiB, 3 * kMiB, 3 * kMiB}},
      {"cap at the maximum window", Growing(k256, 64 * kMiB), 50ms, 1ms, {k256, k256, k256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv(c.opts);
    if (c.rtt.count() > 0) srv.core.SetRoundTrip(c.rtt);
    auto s = srv.Open();
    EXPECT_EQ(srv.Rounds(*s, static_cast<int>(c.increments.size()), c.step), c.increments);
    EXPECT_LE(srv.core.MaxWindow(*s), std::max(c.opts.max_grown_stream_window, k256));
  }
}

TEST(WindowGrowthTest, SessionBudgetBoundsTheGrowthAndStreamsGiveItBack) {
  // Streams may grow to 4 MiB, but all of them together only 5 MiB beyond their 256 KiB.
  Server srv(Growing(4 * kMiB, 5 * kMiB));
  srv.core.SetRoundTrip(50ms);
  auto a = srv.Open();
  auto b = srv.Open();
  auto c = srv.Open();
  EXPECT_EQ(srv.Rounds(*a, 5, 1ms),
            (std::vector<std::uint32_t>{512 * kKiB, kMiB, 2 * kMiB, 4 * kMiB, 4 * kMiB}));
  EXPECT_EQ(srv.core.GrownWindow(), 4 * kMiB - 256 * kKiB);
  // b gets what is left of the budget (1.25 MiB), then stays where the budget stopped it.
  EXPECT_EQ(srv.Rounds(*b, 4, 1ms),
            (std::vector<std::uint32_t>{512 * kKiB, kMiB, 1536 * kKiB, 1536 * kKiB}));
  EXPECT_EQ(srv.core.GrownWindow(), 5 * kMiB);
  // Nothing is left for c however fast its reader.
  EXPECT_EQ(srv.Rounds(*c, 3, 1ms), (std::vector<std::uint32_t>(3, 256 * kKiB)));
  EXPECT_EQ(srv.core.GrownWindow(), 5 * kMiB);

  // a ends (our FIN, then the peer's): its growth goes back and c can grow.
  Core::Actions out;
  srv.core.Close(*a, out);
  srv.Feed(H(kWU, kFlagFin, a->id, 0));
  EXPECT_EQ(srv.core.GrownWindow(), kMiB + 256 * kKiB);
  EXPECT_EQ(srv.Rounds(*c, 5, 1ms),
            (std::vector<std::uint32_t>{512 * kKiB, kMiB, 2 * kMiB, 4 * kMiB, 4 * kMiB}));
  EXPECT_EQ(srv.core.GrownWindow(), 5 * kMiB);

  // b is reset by the peer, c by us: the budget is whole again.
  srv.Feed(H(kWU, kFlagRst, b->id, 0));
  out.Clear();
  srv.core.Reset(*c, out);
  EXPECT_EQ(srv.core.GrownWindow(), 0u);

  // The session's end empties the table, and the growth with it.
  auto d = srv.Open();
  srv.Round(*d, 1ms);
  EXPECT_GT(srv.core.GrownWindow(), 0u);
  srv.core.TakeAll();
  EXPECT_EQ(srv.core.GrownWindow(), 0u);
}

TEST(WindowGrowthTest, OnlyTheReaderGrowsTheWindowNeverThePeer) {
  Server srv(Growing(4 * kMiB, 64 * kMiB));
  srv.core.SetRoundTrip(50ms);

  // Data beyond what was granted still ends the session, grown window or not.
  auto s = srv.Open();
  srv.Rounds(*s, 2, 1ms);  // now 1 MiB
  auto acts = srv.Feed(H(kData, 0, s->id, kMiB + 1));
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(acts.back().kind, detail::Action::Kind::kFail);
  EXPECT_EQ(acts.back().err, Errc::kRecvWindowExceeded);

  // A stream whose peer has finished sending gets its window back but no growth, and a stream
  // out of the table (both sides ended) grows nothing that would never be given back.
  for (bool ours_closed : {false, true}) {
    SCOPED_TRACE(ours_closed ? "both sides ended" : "peer ended");
    auto t = srv.Open();
    const std::uint64_t before = srv.core.GrownWindow();
    srv.Feed(H(kData, 0, t->id, 200 * kKiB));
    Core::Stored(*t, 200 * kKiB);
    srv.Feed(H(kWU, kFlagFin, t->id, 0));
    if (ours_closed) {
      Core::Actions out;
      srv.core.Close(*t, out);
    }
    srv.now += 1ms;
    auto credit = srv.core.Credit(*t, 0, 0, srv.now);
    ASSERT_TRUE(credit);
    EXPECT_EQ(Decode(*credit).length, 200 * kKiB);
    EXPECT_EQ(srv.core.GrownWindow(), before);
  }
}

// The server session measures its round trip with a ping of its own as it starts; the peer
// here answers it a second late, so any reader on this machine counts as fast.
class GrowingServerTest : public SessionTest {
 protected:
  void StartServer(Options opts) {
    auto [a, b] = testsupport::MakePipe(ctx_.get_executor(), {});
    agent_ = a;
    peer_ = b;
    auto [s, err] = Session::Server(ctx_.get_executor(), agent_, opts);
    ASSERT_FALSE(err) << err.Message();
    session_ = s;
  }
};

TEST_F(GrowingServerTest, MeasuredRoundTripLetsAFastReadersIncrementsGrow) {
  Options o = FastOptions();
  o.grow_stream_windows = true;
  o.max_grown_stream_window = kMiB;
  StartServer(o);
  const Bytes sent = Pattern(6 * kMiB, 9);
  Run([&]() -> awaitable<void> {
    // The ping goes out at once, before any stream.
    co_await Expect(Frame(FrameType::kPing, kFlagSyn, 0, 0));
    // A late answer makes a long round trip: not a wait for something to settle.
    co_await Sleep(1000ms);
    co_await SendFrame(FrameType::kPing, kFlagAck, 0, 0);
    Started<std::pair<std::shared_ptr<Stream>, base::Error>> opening(ctx_.get_executor(),
                                                                     session_->Open());
    co_await Expect(Frame(kWU, kFlagSyn, 2, 0));
    auto [s, err] = co_await opening.Result();
    EXPECT_FALSE(err) << err.Message();
    co_await SendFrame(kWU, kFlagAck, 2, 0);
    Started<std::pair<Bytes, base::Error>> reading(ctx_.get_executor(), ReadAll(*s, 65536));
    // Play the sender: fill the window, then wait for increments to send more.
    std::uint64_t window = kInitialStreamWindow;
    // The most the peer may have sent unread at once: the stream's maximum window.
    std::uint64_t peak = 0;
    std::size_t off = 0;
    while (off < sent.size()) {
      while (window > 0 && off < sent.size()) {
        std::size_t n = std::min<std::size_t>({window, sent.size() - off, 65536});
        co_await Send(Concat(Frame(kData, 0, 2, static_cast<std::uint32_t>(n)),
                             Bytes(sent.begin() + static_cast<std::ptrdiff_t>(off),
                                   sent.begin() + static_cast<std::ptrdiff_t>(off + n))));
        off += n;
        window -= n;
      }
      if (off == sent.size()) break;
      Bytes wu = co_await Next();
      EXPECT_EQ(wu.size(), kHeaderSize);
      if (wu.size() != kHeaderSize) break;
      Header h = Decode(wu.data());
      EXPECT_EQ(h.type, static_cast<std::uint8_t>(kWU));
      window += h.length;
      peak = std::max(peak, window);
      EXPECT_LE(window, kMiB);
    }
    co_await SendFrame(kWU, kFlagFin, 2, 0);
    auto [got, read_err] = co_await reading.Result();
    EXPECT_TRUE(base::Is(read_err, base::Errc::kEof)) << read_err.Message();
    EXPECT_TRUE(got == sent) << "received bytes differ from those sent";
    // The peer could hold more than 512 KiB of window, which only the doubled maximum
    // allows, and never more than the cap.
    EXPECT_GT(peak, 512 * kKiB);
  });
}

TEST(WindowGrowthTest, CapOutsideItsRangeIsRefused) {
  boost::asio::io_context ctx;
  for (std::uint32_t cap : {kInitialStreamWindow - 1, kMaxGrownStreamWindow + 1}) {
    auto [a, b] = testsupport::MakePipe(ctx.get_executor(), {});
    Options o;
    o.grow_stream_windows = true;
    o.max_grown_stream_window = cap;
    auto [s, err] = Session::Server(ctx.get_executor(), a, o);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(base::Is(err, Errc::kInvalidOptions)) << err.Message();
  }
}

}  // namespace
}  // namespace tunnel::multiplex
