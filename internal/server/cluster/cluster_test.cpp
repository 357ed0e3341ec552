// Claims, holds, tokens and fencing of cluster nodes against a real etcd: two Cluster objects on
// one io_context stand for two nodes.
#include "internal/server/cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/server/registry/registry.hpp"
#include "tests/support/etcd.hpp"
#include "tests/support/run.hpp"

namespace tunnel::server {
namespace {
using namespace std::chrono_literals;
using testsupport::RunCo;
using testsupport::RunUntil;

struct Node {
  std::shared_ptr<Cluster> cluster;
  std::shared_ptr<etcd::Client> store;
  int fenced = 0;
  std::vector<IssuedToken> issued;
  std::vector<std::string> revoked;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = testsupport::EtcdServer::Start();
    ASSERT_NE(etcd_, nullptr);
  }

  std::unique_ptr<Node> Make(const std::string& name, std::chrono::seconds lease = 2s,
                             std::chrono::seconds reserve = 30s) {
    auto node = std::make_unique<Node>();
    auto [store, err] =
        etcd::Client::Make(ctx_.get_executor(), etcd::Client::Options{{etcd_->Endpoint()}, 1000ms});
    EXPECT_FALSE(err) << err.Message();
    node->store = store;
    ClusterSettings s;
    s.etcd = {etcd_->Endpoint()};
    s.node = name;
    s.peer_address = "127.0.0.1:" + std::to_string(9000 + name.back());
    s.lease = lease;
    Node* raw = node.get();
    Cluster::Hooks hooks;
    hooks.fenced = [raw](std::string_view) { ++raw->fenced; };
    hooks.issued = [raw](const IssuedToken& t) { raw->issued.push_back(t); };
    hooks.revoked = [raw](const std::string& d) { raw->revoked.push_back(d); };
    node->cluster = std::make_shared<Cluster>(ctx_.get_executor(), s, reserve, store, hooks);
    node->cluster->Start();
    EXPECT_TRUE(RunUntil(
        ctx_, [raw] { return raw->cluster->Serving(); }, 10s));
    return node;
  }

  Agent AgentOf(const std::string& subdomain, const std::string& token) {
    Agent a;
    a.subdomain = subdomain;
    a.token_digest = TokenDigestOf(token);
    return a;
  }

  int Claim(Node& node, const Agent& agent, std::string* body = nullptr) {
    auto verdict = RunCo(ctx_, node.cluster->Claim(agent));
    if (body) *body = verdict.body;
    return verdict.status;
  }

  boost::asio::io_context ctx_;
  std::unique_ptr<testsupport::EtcdServer> etcd_;
};

TEST_F(ClusterTest, ClaimsHoldsAndOwners) {
  auto one = Make("n1");
  auto two = Make("n2");
  const Agent a = AgentOf("app", "token-a");
  const Agent b = AgentOf("app", "token-b");
  ASSERT_EQ(Claim(*one, a), 0);
  // Served on the first node: no one else, not even the same token, takes it on the second.
  std::string body;
  EXPECT_EQ(Claim(*two, b, &body), 409);
  EXPECT_EQ(body, "subdomain \"app\" is already served\n");
  EXPECT_EQ(Claim(*two, a), 409);
  // Visitors of the second node are passed on to the first; the first serves them itself.
  EXPECT_EQ(RunCo(ctx_, two->cluster->OwnerPeer("app")), "127.0.0.1:9049");
  EXPECT_EQ(RunCo(ctx_, one->cluster->OwnerPeer("app")), "");
  EXPECT_EQ(RunCo(ctx_, two->cluster->OwnerPeer("other")), "");

  RunCo(ctx_, one->cluster->Release(a));
  EXPECT_EQ(RunCo(ctx_, two->cluster->OwnerPeer("app")), "");
  // Held for its token: another gets 409 with the time left, the same token takes it anywhere.
  EXPECT_EQ(Claim(*two, b, &body), 409);
  EXPECT_NE(body.find("is reserved for the agent that just left it, for "), std::string::npos)
      << body;
  EXPECT_EQ(Claim(*two, a), 0);
  EXPECT_EQ(RunCo(ctx_, one->cluster->OwnerPeer("app")), "127.0.0.1:9050");
}

TEST_F(ClusterTest, RacingClaimsForOneSubdomainHaveOneWinner) {
  auto one = Make("n1");
  auto two = Make("n2");
  for (int round = 0; round < 20; ++round) {
    const std::string sub = "race" + std::to_string(round);
    const Agent a = AgentOf(sub, "token-a");
    const Agent b = AgentOf(sub, "token-b");
    auto fa = boost::asio::co_spawn(ctx_, one->cluster->Claim(a), boost::asio::use_future);
    auto fb = boost::asio::co_spawn(ctx_, two->cluster->Claim(b), boost::asio::use_future);
    const int won = (testsupport::RunUntilReady(ctx_, fa).status == 0) +
                    (testsupport::RunUntilReady(ctx_, fb).status == 0);
    EXPECT_EQ(won, 1) << sub;
  }
}

TEST_F(ClusterTest, ANodeThatDiesKeepsItsSubdomainsForTheirTokens) {
  auto one = Make("n1");
  auto two = Make("n2");
  const Agent a = AgentOf("app", "token-a");
  ASSERT_EQ(Claim(*one, a), 0);
  // The node dies: nothing renews its leases any more.
  one->cluster->Stop();
  // Until its lease runs out the subdomain is served as far as anyone knows; after, held for
  // the token: another token is refused throughout, the same one gets it back.
  const Agent b = AgentOf("app", "token-b");
  bool back = false;
  ASSERT_TRUE(RunUntil(
      ctx_,
      [&] {
        EXPECT_NE(Claim(*two, b), 0);
        back = Claim(*two, a) == 0;
        return back;
      },
      15s));
  EXPECT_EQ(Claim(*two, b), 409);
}

TEST_F(ClusterTest, ANodeCutOffFromTheStoreFencesItselfAndRejoins) {
  auto one = Make("n1", 2s);
  const Agent a = AgentOf("app", "token-a");
  ASSERT_EQ(Claim(*one, a), 0);
  etcd_->Kill();
  ASSERT_TRUE(RunUntil(
      ctx_, [&] { return one->fenced == 1; }, 10s));
  EXPECT_FALSE(one->cluster->Serving());
  EXPECT_EQ(Claim(*one, AgentOf("other", "token-a")), 503);
  ASSERT_TRUE(etcd_->Restart());
  ASSERT_TRUE(RunUntil(
      ctx_, [&] { return one->cluster->Serving(); }, 15s));
  // What it claimed under its old lease went with that lease; the token takes it back.
  EXPECT_EQ(Claim(*one, a), 0);
}

TEST_F(ClusterTest, TokensIssuedAndRevokedReachEveryNode) {
  auto one = Make("n1");
  auto two = Make("n2");
  const auto now = WallClock::now();
  const std::string digest = TokenDigestOf("paired-token");
  one->cluster->TokenIssued(IssuedToken{digest, now, now, ""});
  ASSERT_TRUE(RunUntil(
      ctx_, [&] { return !two->issued.empty(); }, 10s));
  EXPECT_EQ(two->issued.front().digest, digest);
  // Looked up at once, before the next poll.
  EXPECT_TRUE(RunCo(ctx_, two->cluster->LookUpToken(digest)));
  EXPECT_FALSE(RunCo(ctx_, two->cluster->LookUpToken(TokenDigestOf("never-issued"))));
  two->cluster->TokenRevoked(digest);
  ASSERT_TRUE(RunUntil(
      ctx_, [&] { return !one->revoked.empty(); }, 10s));
  EXPECT_EQ(one->revoked.front(), digest);
  EXPECT_FALSE(RunCo(ctx_, one->cluster->LookUpToken(digest)));
}

}  // namespace
}  // namespace tunnel::server
