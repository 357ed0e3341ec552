// tunnel-server as a cluster, with the built programs: three nodes on a real etcd, real agents
// behind a front that deals their connections to the nodes, visitors at every node.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/proxy_protocol.hpp"
#include "tests/support/etcd.hpp"
#include "tests/support/fetch.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/link_proxy.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::LinkProxy;
using testsupport::Process;
using testsupport::TempDir;

constexpr char kLease[] = "3s";

std::uint16_t PortFromLog(const std::string& log, const std::string& which) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(which + ": listening on [0-9.]+:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The time stamp (RFC 3339, UTC, to the millisecond: they sort as text) of the first line of a
// server's log that holds needle; "" when none does.
std::string StampOf(const std::string& log, const std::string& needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t line = log.rfind('\n', at);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  return log.substr(start, log.find(' ', start) - start);
}

struct Node {
  std::unique_ptr<Process> process;
  std::uint16_t control = 0, visitors = 0, peer = 0;
};

// A node named name on the store at etcd, ready once it has joined.
Node StartNode(const std::string& name, const std::string& etcd, const std::string& tokens_file) {
  Node node;
  node.process = Process::Start({TUNNEL_SERVER_BIN, "-listen", "127.0.0.1:0", "-public",
                                 "127.0.0.1:0", "-tokens-file", tokens_file, "-cluster",
                                 "etcd=" + etcd, "-node", name, "-peer-listen", "127.0.0.1:0",
                                 "-cluster-lease", kLease, "-reserve", "60s", "-threads", "2"});
  if (!node.process || !node.process->WaitForStderr("Peers: listening", 30s) ||
      !node.process->WaitForStderr("joined", 30s)) {
    ADD_FAILURE() << "node " << name
                  << " did not start: " << (node.process ? node.process->Stderr() : "");
    return node;
  }
  const std::string log = node.process->Stderr();
  node.control = PortFromLog(log, "Agents");
  node.visitors = PortFromLog(log, "Visitors");
  node.peer = PortFromLog(log, "Peers");
  return node;
}

std::unique_ptr<Process> StartAgent(std::uint16_t server_port, std::uint16_t local_port,
                                    const std::string& subdomain, const std::string& token) {
  return Process::Start(
      {TUNNEL_AGENT_BIN, "-server", "http://127.0.0.1:" + std::to_string(server_port), "-local",
       "127.0.0.1:" + std::to_string(local_port), "-subdomain", subdomain, "-token", token},
      {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}});
}

std::string RandomBody(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = EtcdServer::Start();
    ASSERT_NE(etcd_, nullptr);
    tokens_ = dir_.File("tokens");
    testsupport::WriteFile(tokens_, "token-a\ntoken-b\ntoken-c\nintruder\n");
  }

  TempDir dir_;
  std::unique_ptr<EtcdServer> etcd_;
  std::string tokens_;
};

// Each agent on a node of its own; every node's visitors reach every agent, byte for byte,
// whether the node serves the subdomain itself or passes the visitor on.
TEST_F(Cluster, VisitorsThroughEveryNodeReachEveryAgent) {
  std::vector<Node> nodes;
  for (int i = 0; i < 3; ++i)
    nodes.push_back(StartNode("n" + std::to_string(i), etcd_->Endpoint(), tokens_));
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> subs = {"alpha", "beta", "gamma"};
  const std::vector<std::string> tokens = {"token-a", "token-b", "token-c"};
  std::vector<std::unique_ptr<HttpServer>> services;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<Process>> agents;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(RandomBody(300000 + i * 7919, i));
    services.push_back(std::make_unique<HttpServer>());
    services.back()->Script("/data", {HttpReply{.body = bodies.back()}});
    agents.push_back(StartAgent(nodes[i].control, services.back()->port(), subs[i], tokens[i]));
    ASSERT_TRUE(agents.back()->WaitForStderr("Tunnel established!", 20s))
        << agents.back()->Stderr();
  }
  for (const auto& node : nodes) {
    for (int i = 0; i < 3; ++i) {
      std::string error;
      auto got = testsupport::FetchFromSubdomain(node.visitors, subs[i], "/data", &error);
      ASSERT_TRUE(got.has_value()) << subs[i] << " via " << node.visitors << ": " << error;
      EXPECT_TRUE(*got == bodies[i]) << subs[i] << " via " << node.visitors;
    }
  }
  // The owner logs a visitor passed on to it as the client the relaying node saw (the same
  // address and port), not as the relaying node's own connection.
  ASSERT_TRUE(nodes[1].process->WaitForStderr("access sub=alpha peer=", 10s));
  std::smatch m;
  const std::string entry_log = nodes[1].process->Stderr();
  ASSERT_TRUE(std::regex_search(entry_log, m, std::regex("access sub=alpha peer=(\\S+)")));
  EXPECT_TRUE(nodes[0].process->WaitForStderr("access sub=alpha peer=" + m[1].str() + " ", 10s))
      << nodes[0].process->Stderr();
  // The peer port names the client of a connection: it takes none from an address that is not a
  // node's (these are all 127.0.0.1).
  {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), nodes[0].peer));
    const std::string hello =
        net::ProxyV2Header(tcp::endpoint(asio::ip::make_address("203.0.113.9"), 4242),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80)) +
        "GET /data HTTP/1.1\r\nHost: alpha.localhost\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(hello));
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(nodes[0].process->Stderr().find("203.0.113.9"), std::string::npos);
  }
  // A name nobody serves is answered by the node the visitor reached.
  std::string error;
  EXPECT_FALSE(testsupport::FetchFromSubdomain(nodes[1].visitors, "nobody", "/", &error));
  EXPECT_NE(error.find("502"), std::string::npos) << error;
}

// The node serving an agent is killed: the agent reconnects through the front to another node
// and gets its subdomain back with its token; another token never gets it meanwhile.
TEST_F(Cluster, KilledNodesAgentsMoveWithTheirSubdomains) {
  std::vector<Node> nodes;
  for (int i = 0; i < 3; ++i)
    nodes.push_back(StartNode("n" + std::to_string(i), etcd_->Endpoint(), tokens_));
  ASSERT_FALSE(HasFailure());
  LinkProxy front("127.0.0.1", nodes[0].control);
  HttpServer service;
  const std::string body = RandomBody(200000, 7);
  service.Script("/data", {HttpReply{.body = body}});
  auto agent = StartAgent(front.port(), service.port(), "alpha", "token-a");
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();

  nodes[0].process->Kill(SIGKILL);
  nodes[0].process->Wait(10s);
  front.SetUpstream(nodes[1].control);
  // Another token tries for the subdomain on the third node all through the move.
  HttpServer other;
  auto intruder = StartAgent(nodes[2].control, other.port(), "alpha", "intruder");
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 40s, 2)) << agent->Stderr();
  for (const auto& node : {&nodes[1], &nodes[2]}) {
    std::string error;
    auto got = testsupport::FetchFromSubdomain(node->visitors, "alpha", "/data", &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_TRUE(*got == body);
  }
  // A few more of its attempts, after the move too.
  EXPECT_TRUE(intruder->WaitForStderr("but got 409", 15s, 2)) << intruder->Stderr();
  EXPECT_EQ(intruder->Stderr().find("Tunnel established!"), std::string::npos)
      << intruder->Stderr();
}

// A node cut off from the store stops serving before its lease runs out; only then can the
// agent take its subdomain on another node.
TEST_F(Cluster, NodeCutOffFromTheStoreStopsServing) {
  LinkProxy to_store("127.0.0.1", etcd_->ClientPort());
  Node cut = StartNode("cut", "http://127.0.0.1:" + std::to_string(to_store.port()), tokens_);
  Node other = StartNode("other", etcd_->Endpoint(), tokens_);
  ASSERT_FALSE(HasFailure());
  LinkProxy front("127.0.0.1", cut.control);
  HttpServer service;
  service.Script("/", {HttpReply{.body = "hello"}});
  auto agent = StartAgent(front.port(), service.port(), "alpha", "token-a");
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 20s)) << agent->Stderr();
  front.SetUpstream(other.control);

  to_store.SetBlackhole(true);
  ASSERT_TRUE(cut.process->WaitForStderr("can no longer prove", 20s)) << cut.process->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 40s, 2)) << agent->Stderr();
  // The fence came first: the other node took the agent only after the cut one let it go.
  ASSERT_TRUE(other.process->WaitForStderr("Agent connected for subdomain \"alpha\"", 5s));
  const std::string fenced = StampOf(cut.process->Stderr(), "can no longer prove");
  const std::string taken =
      StampOf(other.process->Stderr(), "Agent connected for subdomain \"alpha\"");
  ASSERT_FALSE(fenced.empty());
  EXPECT_LT(fenced, taken);
  std::string error;
  auto got = testsupport::FetchFromSubdomain(other.visitors, "alpha", "/", &error);
  ASSERT_TRUE(got.has_value()) << error;
  EXPECT_EQ(*got, "hello");
  // The cut-off node no longer serves it: it cannot reach the store to pass the visitor on.
  EXPECT_FALSE(testsupport::FetchFromSubdomain(cut.visitors, "alpha", "/", &error));
}

}  // namespace
}  // namespace tunnel
