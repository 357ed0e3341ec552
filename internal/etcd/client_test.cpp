/*
 * Runs the client against a live etcd and checks keys, transactions, leases, endpoint parsing,
 * failover and timeouts through what comes back. The fixture shares one server across its tests,
 * which stay apart by key prefix, while each test gets an io_context and client of its own. Test
 * bodies are coroutines driven to completion on that io_context, except where a second loop or
 * thread is the point. The test that kills its server starts a separate one, so the shared store
 * is never disturbed. Clients are dropped before the check that nothing is left running.
 */
#include "internal/etcd/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tests/support/env.hpp"
#include "tests/support/etcd.hpp"
#include "tests/support/run.hpp"

namespace tunnel::etcd {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::EtcdServer;
using testsupport::RunCo;

// Suspends only the calling coroutine; the loop stays free to run other handlers meanwhile.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
// return the client.
std::shared_ptr<Client> MakeClient(asio::io_context& ctx, std::vector<std::string> endpoints,
                                   std::chrono::milliseconds timeout = 2000ms) {
  auto [client, err] = Client::Make(ctx.get_executor(), {std::move(endpoints), timeout});
  EXPECT_FALSE(err) << err.Message();
  return client;
}

class EtcdClientTest : public ::testing::Test {
 protected:
  // The smart pointer gives up ownership here, so the raw static pointer owns the server until
  // TearDownTestSuite deletes it. A failed start leaves it null, which SetUp turns into a failure
  // of each test.
  static void SetUpTestSuite() { etcd_ = EtcdServer::Start().release(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr) << "etcd did not start";
    client_ = MakeClient(ctx_, {etcd_->Endpoint()});
    // Every test works under a prefix of its own in the shared store.
    prefix_ = std::string("/test/") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  // The client goes first, so that whatever it keeps open on ctx_ can end before the check looks
  // for leftovers.
  void TearDown() override {
    client_.reset();
    testsupport::ExpectNothingLeftRunning(ctx_);
  }

  static EtcdServer* etcd_;
  // Declared before client_, so it is destroyed after it and the client never outlives its loop.
  asio::io_context ctx_;
  std::shared_ptr<Client> client_;
  std::string prefix_;
};
EtcdServer* EtcdClientTest::etcd_ = nullptr;

TEST_F(EtcdClientTest, PutGetPrefixDelete) {
  // The lambda's captures live in the closure, not in the coroutine frame; the temporary closure
  // lasts until RunCo returns. Inside, checks are EXPECT, since ASSERT's plain return is not
  // allowed in a coroutine, and at() throws on a short result instead of reading past its end.
  RunCo(ctx_, [&]() -> asio::awaitable<void> {
    // Bytes JSON would mangle, and a last byte of 0xff, whose prefix end carries over.
    const std::string a = prefix_ + std::string("a\0\x01\"\\", 5);
    // 0xff cannot be incremented, so the range for this prefix has to end at "c" after the test's
    // prefix, not at "b" with a larger second byte. The key c below lies inside that range.
    const std::string b = prefix_ + "b\xff";
    const std::string c = prefix_ + "b\xff\xff";
    // The explicit length keeps the bytes after the embedded zero; without it the string would be
    // just "v".
    const std::string value("v\0\xfe\n", 4);
    auto put = co_await client_->Put(a, value);
    EXPECT_FALSE(put.err) << put.err.Message();
    EXPECT_GT(put.value, 0);
    // c is written before b on purpose: b then has the later revision although it sorts first,
    // which separates key order from write order and lets rev_b filter out both a and c below.
    EXPECT_FALSE((co_await client_->Put(c, "3")).err);
    const std::int64_t rev_b = (co_await client_->Put(b, "2")).value;
    // '0' is the byte right after '/', so this key is exactly where the prefix range ends. Were
    // the end inclusive, the read below would find 4 keys instead of 3, and so would the delete.
    co_await client_->Put(prefix_.substr(0, prefix_.size() - 1) + "0", "outside");

    auto one = co_await client_->Get(a);
    EXPECT_FALSE(one.err) << one.err.Message();
    EXPECT_EQ(one.value.size(), 1u);
    EXPECT_EQ(one.value.at(0).key, a);
    EXPECT_EQ(one.value.at(0).value, value);
    EXPECT_EQ(one.value.at(0).version, 1);
    EXPECT_EQ(one.value.at(0).create_revision, put.value);

    auto all = co_await client_->Get(prefix_, true);
    EXPECT_EQ(all.value.size(), 3u);
    EXPECT_EQ(all.value.at(0).key, a);
    EXPECT_EQ(all.value.at(1).key, b);
    EXPECT_EQ(all.value.at(2).key, c);
    // b matches itself as well as c, which extends it by one byte.
    auto under_b = co_await client_->Get(b, true);
    EXPECT_EQ(under_b.value.size(), 2u);
    // The bound is inclusive: b was last changed at rev_b itself and is still returned.
    auto recent = co_await client_->Get(prefix_, true, rev_b);
    EXPECT_EQ(recent.value.size(), 1u);
    EXPECT_EQ(recent.value.at(0).key, b);

    EXPECT_TRUE((co_await client_->Get(prefix_ + "none")).value.empty());
    auto deleted = co_await client_->Delete(prefix_, true);
    EXPECT_FALSE(deleted.err);
    EXPECT_EQ(deleted.value, 3);
    EXPECT_TRUE((co_await client_->Get(prefix_, true)).value.empty());
    EXPECT_EQ((co_await client_->Delete(a)).value, 0);
  }());
}

// Two claimers of one key at once: the one whose transaction finds it absent wins, the other
// reads the winner's value in its failure branch.
TEST_F(EtcdClientTest, CreateIfAbsentHasOneWinner) {
  const std::string key = prefix_ + "claim";
  // Sized up front so each coroutine writes its own slot. i is captured by value, as the loop
  // variable is gone by the time the coroutines run.
  std::vector<Result<TxnResult>> results(2);
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ctx_,
        [&, i]() -> asio::awaitable<void> {
          std::vector<Compare> absent{Compare::Absent(key)};
          std::vector<Op> claim{Op::Put(key, "claimer" + std::to_string(i))};
          std::vector<Op> read{Op::Get(key)};
          results[i] = co_await client_->Txn(std::move(absent), std::move(claim), std::move(read));
          // Counted only after the result is stored, so done == 2 means both slots are filled.
          // Both coroutines run on ctx_, so a plain int is enough.
          ++done;
        },
        testsupport::Rethrow);
  }
  ASSERT_TRUE(testsupport::RunUntil(ctx_, [&] { return done == 2; }));
  ASSERT_FALSE(results[0].err) << results[0].err.Message();
  ASSERT_FALSE(results[1].err) << results[1].err.Message();
  // Two unequal flags mean exactly one success; two winners or two losers both fail here.
  ASSERT_NE(results[0].value.succeeded, results[1].value.succeeded);
  const int winner = results[0].value.succeeded ? 0 : 1;
  const TxnResult& loser = results[1 - winner].value;
  // One entry for the single Get of the failure branch, holding the one key the winner created.
  ASSERT_EQ(loser.ranges.size(), 1u);
  ASSERT_EQ(loser.ranges[0].size(), 1u);
  EXPECT_EQ(loser.ranges[0][0].value, "claimer" + std::to_string(winner));
  ASSERT_EQ(results[winner].value.ranges.size(), 1u);  // a put reads nothing
  EXPECT_TRUE(results[winner].value.ranges[0].empty());

  // Comparing on value and revision: a stale revision loses, the current one wins.
  RunCo(ctx_, [&]() -> asio::awaitable<void> {
    auto now = co_await client_->Get(key);
    const std::int64_t rev = now.value.at(0).mod_revision;
    // (Lists are made before co_await: GCC 12 cannot keep a braced list in a coroutine frame.)
    std::vector<Compare> old_rev{Compare::ModRevisionIs(key, rev - 1)};
    std::vector<Op> del{Op::Delete(key)};
    // No failure branch is given, so a failed comparison changes nothing. The lists are passed as
    // copies, which lets del serve again for the next transaction.
    auto stale = co_await client_->Txn(old_rev, del);
    EXPECT_FALSE(stale.value.succeeded);
    std::vector<Compare> other_value{Compare::ValueIs(key, "nobody")};
    auto wrong = co_await client_->Txn(other_value, del);
    EXPECT_FALSE(wrong.value.succeeded);
    // Both conditions must hold. This also proves that the two failed transactions left the key
    // alone: had either deleted it, its mod_revision would now be 0.
    std::vector<Compare> both{Compare::ModRevisionIs(key, rev),
                              Compare::ValueIs(key, now.value.at(0).value)};
    std::vector<Op> del_read{Op::Delete(key), Op::Get(key)};
    auto right = co_await client_->Txn(both, del_read);
    EXPECT_TRUE(right.value.succeeded);
    // The delete is a change, so it moves the store past the revision of the put.
    EXPECT_GT(right.value.revision, rev);
    EXPECT_TRUE((co_await client_->Get(key)).value.empty());
  }());
}

TEST_F(EtcdClientTest, LeaseKeepsKeysUntilItEnds) {
  RunCo(ctx_, [&]() -> asio::awaitable<void> {
    auto lease = co_await client_->Grant(1s);
    EXPECT_FALSE(lease.err) << lease.err.Message();
    EXPECT_NE(lease.value, 0);
    EXPECT_FALSE((co_await client_->Put(prefix_ + "short", "x", lease.value)).err);
    auto kv = co_await client_->Get(prefix_ + "short");
    EXPECT_EQ(kv.value.at(0).lease, lease.value);
    auto renewed = co_await client_->KeepAlive(lease.value);
    EXPECT_FALSE(renewed.err) << renewed.err.Message();
    EXPECT_GE(renewed.value, 1);

    // Left alone, it expires and takes its key along (etcd checks every half second or so).
    bool gone = false;
    // Polls for about 10 seconds at most and stops as soon as the key is gone, so a slow expiry
    // does not fail the test.
    for (int i = 0; i < 100 && !gone; ++i) {
      co_await Sleep(100ms);
      gone = (co_await client_->Get(prefix_ + "short")).value.empty();
    }
    EXPECT_TRUE(gone);
    // An expired lease is reported as 0 seconds left, not as an error.
    auto after = co_await client_->KeepAlive(lease.value);
    EXPECT_FALSE(after.err) << after.err.Message();
    EXPECT_EQ(after.value, 0);

    // Revoked: its keys go at once; revoking it again is no error.
    auto other = co_await client_->Grant(60s);
    co_await client_->Put(prefix_ + "long", "y", other.value);
    // With 60 seconds on the lease, expiry cannot explain the key's absence below; only the
    // revocation can.
    EXPECT_FALSE(co_await client_->Revoke(other.value));
    EXPECT_TRUE((co_await client_->Get(prefix_ + "long")).value.empty());
    base::Error again = co_await client_->Revoke(other.value);
    EXPECT_FALSE(again) << again.Message();
    // A put under a lease that is gone is refused, with etcd's reason.
    auto refused = co_await client_->Put(prefix_ + "late", "z", other.value);
    EXPECT_TRUE(refused.err);
    EXPECT_NE(refused.err.Message().find("etcd at " + etcd_->Endpoint() + ": "), std::string::npos)
        << refused.err.Message();
    EXPECT_NE(refused.err.Message().find("lease not found"), std::string::npos)
        << refused.err.Message();
  }());
}

TEST_F(EtcdClientTest, SkipsAnEndpointThatIsDown) {
  testsupport::ClosedPort down;
  // The dead endpoint is listed first, so a client that starts at the head of its list has to move
  // on.
  auto client = MakeClient(ctx_, {"http://" + down.Addr(), etcd_->Endpoint()});
  RunCo(ctx_, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto put = co_await client->Put(prefix_ + "k", std::to_string(i));
      EXPECT_FALSE(put.err) << put.err.Message();
    }
    // The last of the values "0", "1" and "2" shows that the final put reached the store.
    EXPECT_EQ((co_await client->Get(prefix_ + "k")).value.at(0).value, "2");
  }());
}

TEST_F(EtcdClientTest, RefusesEndpointsItCannotUse) {
  // In order: no scheme, https, no port, port 0, a port above 65535, no host, a path, and an
  // unclosed IPv6 bracket.
  for (const char* bad :
       {"127.0.0.1:2379", "https://127.0.0.1:2379", "http://127.0.0.1", "http://127.0.0.1:0",
        "http://127.0.0.1:99999", "http://:2379", "http://host:2379/path", "http://[::1:2379"}) {
    // The bad address follows a good one: a single unusable entry rejects the whole list, and the
    // error must name that entry.
    auto [client, err] = Client::Make(ctx_.get_executor(), {{etcd_->Endpoint(), bad}});
    EXPECT_TRUE(err) << bad;
    EXPECT_NE(err.Message().find(bad), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(Client::Make(ctx_.get_executor(), {}).err);
  // A bracketed IPv6 address and a lone trailing slash are both accepted.
  EXPECT_FALSE(
      Client::Make(ctx_.get_executor(), {{"http://[::1]:2379", "http://etcd-1:2379/"}}).err);
}

// Requests from two loops at once, the client living on one of them.
TEST_F(EtcdClientTest, CallsFromTwoLoopsAtOnce) {
  asio::io_context other;
  // Keeps run() from returning while ctx_ has no work, such as before the first writer is spawned
  // or after it finishes while the other loop still needs the client.
  auto guard = asio::make_work_guard(ctx_);
  std::thread home([&] { ctx_.run(); });
  constexpr int kEach = 40;
  // Named rather than temporary, because both coroutines reach their captures through this closure
  // until they finish.
  auto writer = [&](int who) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kEach; ++i) {
      auto put =
          co_await client_->Put(prefix_ + std::to_string(who) + "/" + std::to_string(i), "v");
      if (!put.err) ++ok;
    }
    co_return ok;
  };
  auto from_home = asio::co_spawn(ctx_, writer(0), asio::use_future);
  auto from_other = asio::co_spawn(other, writer(1), asio::use_future);
  // This thread drives the second loop while home drives ctx_, so the two writers really overlap.
  const int other_ok = testsupport::RunUntilReady(other, from_other);
  ASSERT_EQ(from_home.wait_for(30s), std::future_status::ready);
  // The guard must go before the join, or run() would never return and join() would block forever.
  // ctx_ is used from this thread again only after that.
  guard.reset();
  home.join();
  EXPECT_EQ(other_ok, kEach);
  EXPECT_EQ(from_home.get(), kEach);
  auto all = RunCo(ctx_, client_->Get(prefix_, true));
  EXPECT_EQ(all.value.size(), 2u * kEach);
  testsupport::ExpectNothingLeftRunning(other);
}

// An etcd that is gone or never answers gives an error within the timeout; one that comes back
// is used again by the same client.
TEST(EtcdClientDownTest, ErrorsInsteadOfHanging) {
  asio::io_context ctx;
  auto etcd = EtcdServer::Start();
  ASSERT_NE(etcd, nullptr);
  // Accepts no conversation: the port listens but nothing answers, so only the client's own
  // timeout can end a request to it.
  testsupport::ClosedPort silent(/*listen_too=*/true);
  {
    auto client = MakeClient(ctx, {etcd->Endpoint()}, 500ms);
    auto mute = MakeClient(ctx, {"http://" + silent.Addr()}, 300ms);
    RunCo(
        ctx,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE((co_await client->Put("k", "before")).err);
          // The put before this has already used the client's connection, so the next request
          // meets a server that vanished mid-use.
          etcd->Kill();
          auto down = co_await client->Get("k");
          EXPECT_TRUE(down.err);
          EXPECT_NE(down.err.Message().find("etcd at " + etcd->Endpoint() + ": "),
                    std::string::npos)
              << down.err.Message();

          auto silence = co_await mute->Get("k");
          EXPECT_TRUE(silence.err);
          EXPECT_TRUE(base::Is(silence.err, base::Errc::kTimeout)) << silence.err.Message();

          EXPECT_TRUE(etcd->Restart());
          // Same client, no new Make: it has to recover by itself, and the value shows that the
          // data survived the restart.
          auto back = co_await client->Get("k");
          EXPECT_FALSE(back.err) << back.err.Message();
          EXPECT_EQ(back.value.at(0).value, "before");
        }(),
        20s);
  }
  testsupport::ExpectNothingLeftRunning(ctx);
}

}  // namespace
}  // namespace tunnel::etcd
