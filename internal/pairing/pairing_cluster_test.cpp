// Three nodes of a cluster sharing one real etcd: a device asks one for a code, a person
// decides on another, and the device polls a third.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <regex>

#include "internal/etcd/client.hpp"
#include "internal/pairing/etcd_store.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/support/etcd.hpp"
#include "tests/support/run.hpp"

namespace tunnel::pairing {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using testsupport::EtcdServer;

// Init sends from this address and every other request from loopback, so finding it on a details
// page shows that it came from the init, even one made on another node.
constexpr char kDevicePeer[] = "192.0.2.7";

// Takes the first lower-case hex form_token of the page. A page without one gives "", which is
// then posted as it is, so the failure shows in the status of the next response.
std::string FormToken(const Pairing::Response& page) {
  static const std::regex token(
      "<input type=\"hidden\" name=\"form_token\" value=\"([0-9a-f]+)\">");
  std::smatch m;
  return std::regex_search(page.body(), m, token) ? std::string(m[1]) : "";
}

// A body that is not a JSON object becomes an empty object rather than an exception, so a bad
// answer fails the caller's own comparison.
json::object JsonOf(const Pairing::Response& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body(), ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

std::string Text(const json::object& o, const char* name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The three nodes run in one process on one io_context, but each has its own client and its own
// Pairing. What one node learns of another's codes can therefore come only through the shared etcd
// prefix.
class PairingClusterTest : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<etcd::Client> client;
    std::unique_ptr<Pairing> pairing;
    std::vector<std::string> tokens;  // those it handed out
  };

  // One server serves the whole suite. The raw pointer owns it from release() until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { etcd_ = EtcdServer::Start().release(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(etcd_, nullptr) << "etcd did not start";
    // The server outlives each test, so the test's name keeps its keys apart, as in
    // "/pairing/DenialIsSeenOnEveryNode/". Without it, Stored() could return codes left by another
    // test.
    prefix_ = std::string("/pairing/") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    for (Node& node : nodes_) {
      auto [client, err] = etcd::Client::Make(ctx_.get_executor(), {{etcd_->Endpoint()}});
      ASSERT_FALSE(err) << err.Message();
      node.client = client;
      // The callback keeps a reference to its node, which stays valid because nodes_ is a fixed
      // array whose elements do not move.
      node.pairing = std::make_unique<Pairing>(
          [&node](const std::string& token) { node.tokens.push_back(token); }, PairingSettings{},
          MakeEtcdStore(client, prefix_));
    }
  }

  void TearDown() override {
    // The pairing goes before the client its store was made with, and both go before the check
    // that ctx_ has no work left.
    for (Node& node : nodes_) {
      node.pairing.reset();
      node.client.reset();
    }
    testsupport::ExpectNothingLeftRunning(ctx_);
  }

  static Pairing::Request Request(http::verb method, const char* target, std::string body = "") {
    Pairing::Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:8001");
    if (method == http::verb::post && std::string_view(target) == "/device") {
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
    }
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }

  // req is taken by value so that it lives in the coroutine's frame while Handle, which takes it
  // by reference, is suspended. With approve_remote false only loopback peers may approve, hence
  // the default peer.
  asio::awaitable<Pairing::Response> Send(int node, Pairing::Request req,
                                          const char* peer = "127.0.0.1") {
    Pairing::Response resp;
    const bool served = co_await nodes_[node].pairing->Handle(
        req, {"http", asio::ip::make_address(peer), "localhost", false}, &resp);
    EXPECT_TRUE(served);
    co_return resp;
  }
  Pairing::Response Run(asio::awaitable<Pairing::Response> aw) {
    return testsupport::RunCo(ctx_, std::move(aw));
  }

  // A code asked of node by a device at kDevicePeer: {device code, user code}.
  std::pair<std::string, std::string> Init(int node) {
    Pairing::Response r =
        Run(Send(node, Request(http::verb::post, "/api/auth/device/init"), kDevicePeer));
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    json::object o = JsonOf(r);
    return {Text(o, "device_code"), Text(o, "user_code")};
  }
  // The poll comes from loopback, not from kDevicePeer: the device code alone says which device is
  // asking.
  Pairing::Response Poll(int node, const std::string& device) {
    json::object body;
    body["device_code"] = device;
    return Run(
        Send(node, Request(http::verb::post, "/api/auth/device/poll", json::serialize(body))));
  }
  // The details page of node after typing user into its entry form.
  Pairing::Response Details(int node, const std::string& user) {
    // Each call fetches a new form, because its value is single-use. The GET and the POST go to
    // the same node, since the forms it has rendered are kept in that node's memory.
    Pairing::Response form = Run(Send(node, Request(http::verb::get, "/device")));
    EXPECT_EQ(form.result_int(), 200u);
    return Run(Send(node, Request(http::verb::post, "/device",
                                  "form_token=" + FormToken(form) + "&user_code=" + user)));
  }
  // The request names no device or user code; the form value stands for the details page it came
  // from. It must be sent to the node that rendered that page.
  Pairing::Request Decision(const Pairing::Response& details, const std::string& decision) {
    return Request(http::verb::post, "/device",
                   "form_token=" + FormToken(details) + "&decision=" + decision);
  }
  // Everything the store holds of this test's codes, keys and values.
  std::string Stored() {
    auto all = testsupport::RunCo(ctx_, nodes_[0].client->Get(prefix_, true));
    EXPECT_FALSE(all.err) << all.err.Message();
    std::string out;
    for (const etcd::KeyValue& kv : all.value) out += kv.key + "=" + kv.value + "\n";
    return out;
  }

  static EtcdServer* etcd_;
  // Declared before nodes_, so it is destroyed after the clients and pairings that use it.
  asio::io_context ctx_;
  std::string prefix_;
  std::array<Node, 3> nodes_;
};
EtcdServer* PairingClusterTest::etcd_ = nullptr;

TEST_F(PairingClusterTest, AskOnOneApproveOnAnotherPollOnAThird) {
  auto [device, user] = Init(0);
  ASSERT_FALSE(device.empty());
  // Node 2 did not issue this code, so "pending" already shows that it looked in the store.
  // Comparing parsed values ignores member order but would catch an extra member.
  EXPECT_EQ(JsonOf(Poll(2, device)), json::parse(R"({"status":"pending",
                                                     "error":"authorization_pending"})"));

  Pairing::Response details = Details(1, user);
  EXPECT_EQ(details.result_int(), 200u) << details.body();
  EXPECT_NE(details.body().find(kDevicePeer), std::string::npos) << details.body();
  EXPECT_NE(details.body().find(user), std::string::npos);
  Pairing::Response approved = Run(Send(1, Decision(details, "approve")));
  EXPECT_EQ(approved.result_int(), 200u) << approved.body();
  EXPECT_NE(approved.body().find("Device approved"), std::string::npos);
  // The store knows the code by a digest of its device code, never the code itself.
  const std::string stored = Stored();
  // Finding the user code shows that Stored() reads this code's entry, so the device code's
  // absence below means something.
  EXPECT_NE(stored.find(user), std::string::npos);
  EXPECT_EQ(stored.find(device), std::string::npos) << stored;

  Pairing::Response paired = Poll(2, device);
  ASSERT_EQ(paired.result_int(), 200u) << paired.body();
  const std::string token = Text(JsonOf(paired), "token");
  // The token goes to the callback of the node that was polled, not to the one that issued or
  // approved the code.
  EXPECT_EQ(nodes_[2].tokens, std::vector<std::string>{token});
  EXPECT_TRUE(nodes_[0].tokens.empty());
  EXPECT_TRUE(nodes_[1].tokens.empty());
  // Spent, on every node; and nothing of it is left in the store.
  for (int node : {2, 0, 1}) {
    // Node 0 still has its own record of the code it issued; that record must not bring a spent
    // code back.
    EXPECT_EQ(Text(JsonOf(Poll(node, device)), "error"), "expired_token");
  }
  EXPECT_EQ(nodes_[2].tokens.size(), 1u);
  EXPECT_EQ(Stored(), "");
}

TEST_F(PairingClusterTest, DenialIsSeenOnEveryNode) {
  auto [device, user] = Init(0);
  // A details page shown before the denial, on another node than the one that denies.
  Pairing::Response earlier = Details(2, user);
  ASSERT_EQ(earlier.result_int(), 200u);

  Pairing::Response denied = Run(Send(1, Decision(Details(1, user), "deny")));
  EXPECT_EQ(denied.result_int(), 200u) << denied.body();
  EXPECT_NE(denied.body().find("Device denied"), std::string::npos);

  // Unlike an approval, a denial is not used up by the first poll: the second node gives the same
  // answer.
  EXPECT_EQ(Text(JsonOf(Poll(2, device)), "error"), "access_denied");
  EXPECT_EQ(Text(JsonOf(Poll(0, device)), "error"), "access_denied");
  Pairing::Response again = Details(0, user);
  EXPECT_EQ(again.result_int(), 409u);
  EXPECT_NE(again.body().find("was denied"), std::string::npos);
  // The form value from the earlier page is still unspent on node 2, so what refuses this approval
  // is the denial made on node 1.
  Pairing::Response late = Run(Send(2, Decision(earlier, "approve")));
  EXPECT_EQ(late.result_int(), 409u) << late.body();
  EXPECT_NE(late.body().find("denied already"), std::string::npos);
  for (const Node& node : nodes_) EXPECT_TRUE(node.tokens.empty());
}

// Two people deciding the same code on two nodes at once, then its device polling all three at
// once: one decision wins, and an approval gives out one token.
TEST_F(PairingClusterTest, DecisionsAndPollsAtOnceHaveOneWinner) {
  std::size_t approvals = 0;
  for (int round = 0; round < 4; ++round) {
    auto [device, user] = Init(round % 3);
    std::array<Pairing::Response, 2> details{Details(1, user), Details(2, user)};
    // Rounds 0 to 3 give approve/approve, deny/approve, approve/deny and deny/deny, so both
    // agreeing pairs and both orders of conflict are covered.
    const std::array<const char*, 2> decisions{round % 2 == 0 ? "approve" : "deny",
                                               round < 2 ? "approve" : "deny"};
    std::array<Pairing::Response, 2> answers;
    int done = 0;
    for (int i = 0; i < 2; ++i) {
      // Both coroutines are queued before ctx_ runs, so their store calls can overlap. i is copied
      // because the loop variable is gone by then; the rest is captured by reference and outlives
      // the wait.
      asio::co_spawn(
          ctx_,
          [&, i]() -> asio::awaitable<void> {
            answers[i] = co_await Send(1 + i, Decision(details[i], decisions[i]));
            ++done;
          },
          testsupport::Rethrow);
    }
    ASSERT_TRUE(testsupport::RunUntil(ctx_, [&] { return done == 2; }));
    const bool same = std::string_view(decisions[0]) == decisions[1];
    // The same decision twice agrees with itself; two different ones: one is refused.
    const int won = (answers[0].result_int() == 200) + (answers[1].result_int() == 200);
    EXPECT_EQ(won, same ? 2 : 1) << answers[0].body() << answers[1].body();
    // When both answers are 200 the decisions are equal, so taking the first is right for either.
    const int winner = answers[0].result_int() == 200 ? 0 : 1;
    const bool approved = std::string_view(decisions[winner]) == "approve";
    approvals += approved;

    std::array<Pairing::Response, 3> polls;
    done = 0;
    for (int i = 0; i < 3; ++i) {
      json::object body;
      body["device_code"] = device;
      asio::co_spawn(
          ctx_,
          [&, i, body]() -> asio::awaitable<void> {
            polls[i] = co_await Send(
                i, Request(http::verb::post, "/api/auth/device/poll", json::serialize(body)));
            ++done;
          },
          testsupport::Rethrow);
    }
    ASSERT_TRUE(testsupport::RunUntil(ctx_, [&] { return done == 3; }));
    int tokens = 0;
    for (const Pairing::Response& p : polls) {
      const std::string error = Text(JsonOf(p), "error");
      if (p.result_int() == 200) {
        ++tokens;
      } else {
        // After an approval one poll takes the token and the other two find the code spent; after
        // a denial all three are told of it.
        EXPECT_EQ(error, approved ? "expired_token" : "access_denied") << p.body();
      }
    }
    EXPECT_EQ(tokens, approved ? 1 : 0);
  }
  std::size_t handed_out = 0;
  for (const Node& node : nodes_) handed_out += node.tokens.size();
  // The callbacks are counted over all rounds and nodes, so a token handed out without a matching
  // 200, or twice, would show here.
  EXPECT_EQ(handed_out, approvals);
  // Round 0 has two approvals, so a run without any would mean that the token path was not tested.
  EXPECT_GE(approvals, 1u);
}

// A store that does not answer fails the request, soon, and takes no slot with it.
TEST(PairingStoreDownTest, AnswersWithAnError) {
  // This test kills its server, so it starts its own instead of using the suite's shared one.
  asio::io_context ctx;
  auto etcd = EtcdServer::Start();
  ASSERT_NE(etcd, nullptr);
  auto [client, err] = etcd::Client::Make(ctx.get_executor(), {{etcd->Endpoint()}});
  ASSERT_FALSE(err);
  {
    Pairing pairing([](const std::string&) {}, PairingSettings{}, MakeEtcdStore(client, "/p/"));
    // Killed only after the client and the pairing exist, so the errors below come from the
    // requests and not from the setup.
    etcd->Kill();
    auto send = [&](http::verb method, const char* target, std::string body) {
      Pairing::Request req{method, target, 11};
      req.set(http::field::host, "127.0.0.1:8001");
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
      req.body() = std::move(body);
      req.prepare_payload();
      Pairing::Response resp;
      const Pairing::Arrival arrival{"http", asio::ip::make_address("127.0.0.1"), "localhost"};
      EXPECT_TRUE(testsupport::RunCo(ctx, pairing.Handle(req, arrival, &resp)));
      return resp;
    };
    Pairing::Response init = send(http::verb::post, "/api/auth/device/init", "");
    EXPECT_EQ(init.result_int(), 500u);
    EXPECT_EQ(JsonOf(init), json::parse(R"({"error":"server_error"})"));
    // The slot that admission took for the code must be given back when the store fails, or an
    // outage would use up the limits.
    EXPECT_EQ(pairing.PendingCount(), 0u);
    // This code was never issued, yet the answer is an error and not "expired_token": without the
    // store the node cannot tell, and a device told "expired" would give up.
    Pairing::Response poll =
        send(http::verb::post, "/api/auth/device/poll", R"({"device_code":"00"})");
    EXPECT_EQ(poll.result_int(), 500u);
    // The entry form is made without the store, so its value is good and the post gets as far as
    // the code lookup, which fails.
    Pairing::Response form = send(http::verb::get, "/device", "");
    Pairing::Response details =
        send(http::verb::post, "/device", "form_token=" + FormToken(form) + "&user_code=BCDF");
    EXPECT_EQ(details.result_int(), 503u) << details.body();
    EXPECT_NE(details.body().find("Nothing was approved"), std::string::npos);
  }
  // The pairing has already gone with the inner scope; dropping the last local reference to the
  // client comes before the check for leftover work.
  client.reset();
  testsupport::ExpectNothingLeftRunning(ctx);
}

}  // namespace
}  // namespace tunnel::pairing
