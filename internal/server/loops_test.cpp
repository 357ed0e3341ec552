// The server on several loops: visitors that land on a loop other than their agent's (a plain
// socket moves to the agent's loop, a TLS visitor reaches the stream across loops) carry every
// byte both ways, and a server torn down with joins in flight on every loop leaves nothing
// behind for the sanitizers to find.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/http/tls.hpp"
#include "internal/server/server.hpp"
#include "internal/server/test_helpers.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::server {
namespace {

using namespace testing;

constexpr char kToken[] = "token-for-loops-1";
constexpr char kOtherToken[] = "token-for-loops-2";
constexpr int kLoops = 3;

// Sends back every byte as it comes, until the visitor's end.
asio::awaitable<void> Echo(tcp::socket s) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kUse);
      if (wec) co_return;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads until the visitor's end, answering nothing.
asio::awaitable<void> Hold(tcp::socket s) {
  (void)co_await ReadAll(s);
}

std::string Payload(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes request while reading the echo, until as many bytes came back (or the end). The
// writer holds the connection, which may outlive the reading when the server goes.
template <class S>
asio::awaitable<std::string> EchoRound(std::shared_ptr<S> s, std::string request) {
  auto shared = std::make_shared<const std::string>(std::move(request));
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<S> s, std::shared_ptr<const std::string> r) -> asio::awaitable<void> {
        (void)co_await asio::async_write(*s, asio::buffer(*r), kUse);
      }(s, shared),
      asio::detached);
  std::string got;
  char buf[16384];
  while (got.size() < shared->size()) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUse);
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

asio::awaitable<std::string> PlainVisit(std::uint16_t port, std::string request) {
  auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [cec] = co_await s->async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  if (cec) co_return "connect: " + cec.message();
  co_return co_await EchoRound(s, std::move(request));
}

asio::awaitable<std::string> TlsVisit(std::uint16_t port, std::string ca_file,
                                      std::string request) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  auto s =
      std::make_shared<asio::ssl::stream<tcp::socket>>(co_await asio::this_coro::executor, ctx);
  s->set_verify_callback(asio::ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(s->native_handle(), "localhost");
  auto [cec] =
      co_await s->next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, kUse);
  if (cec) co_return "connect: " + cec.message();
  auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::client, kUse);
  if (hec) co_return "handshake: " + hec.message();
  co_return co_await EchoRound(s, std::move(request));
}

class ServerLoops : public ::testing::TestWithParam<bool> {
 protected:
  ServerLoops()
      : ca_({"localhost", "127.0.0.1"}),
        trust_("SSL_CERT_FILE", ca_.CaFile()),
        no_dir_("SSL_CERT_DIR", std::nullopt) {}

  bool Tls() const { return GetParam(); }

  std::unique_ptr<ThreadedServer> Start() {
    Options o;
    o.tokens = {kToken, kOtherToken};
    if (Tls()) {
      o.tls_cert_file = ca_.Server().cert_file;
      o.tls_key_file = ca_.Server().key_file;
    }
    return std::make_unique<ThreadedServer>(o, kLoops);
  }
  std::string ControlUrl(std::uint16_t port) const {
    return std::string(Tls() ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port) +
           "/_control";
  }

  // A server, a local service answering with serve, and two agents for it, "one" and "two":
  // with two agents visitors are dealt to every loop in turn and most land away from their
  // agent's.
  void StartWithTwoAgents(Service::Handler serve) {
    service_ = std::make_unique<Service>(std::move(serve));
    server_ = Start();
    const std::string url = ControlUrl(server_->control_port());
    one_ = std::make_unique<TestAgent>(url, "one", kToken, service_->Addr());
    two_ = std::make_unique<TestAgent>(url, "two", kOtherToken, service_->Addr());
    ASSERT_FALSE(one_->Connect());
    ASSERT_FALSE(two_->Connect());
  }

  testsupport::TestCa ca_;
  testsupport::ScopedEnv trust_, no_dir_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<ThreadedServer> server_;
  std::unique_ptr<TestAgent> one_, two_;
};

// Each visitor's bytes go through its agent to an echo service and back.
TEST_P(ServerLoops, VisitorsOnEveryLoopReachTheirAgent) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwoAgents(Echo));

  constexpr int kVisitors = 2 * kLoops * 2;
  std::vector<std::string> requests, answers(kVisitors);
  for (int i = 0; i < kVisitors; ++i) {
    const std::string host = i % 2 == 0 ? "one.localhost" : "two.localhost";
    // Larger than a stream's window both ways, so that forwarding waits on both loops.
    requests.push_back("PUT /" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n" +
                       Payload(600000 + 4099 * i, i));
  }
  std::vector<std::thread> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.emplace_back([&, i] {
      answers[i] = Tls() ? RunFor(TlsVisit(server_->public_port(), ca_.CaFile(), requests[i]))
                         : RunFor(PlainVisit(server_->public_port(), requests[i]));
    });
  }
  for (auto& t : visitors) t.join();
  for (int i = 0; i < kVisitors; ++i) {
    EXPECT_EQ(answers[i].size(), requests[i].size()) << "visitor " << i;
    EXPECT_TRUE(answers[i] == requests[i]) << "visitor " << i;
  }
}

// Visitors of two agents stay joined (the service holds them) while the server goes: every loop
// has joins in flight, some waiting on another loop's session, and all of it is destroyed.
TEST_P(ServerLoops, TornDownWithJoinsInFlightOnEveryLoop) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwoAgents(Hold));

  constexpr int kVisitors = 3 * kLoops;
  std::atomic<bool> gone{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    const std::string request =
        std::string("POST / HTTP/1.1\r\nHost: ") + (i % 2 == 0 ? "one" : "two") +
        ".localhost\r\nContent-Length: 100000000\r\n\r\n" + Payload(100000, i);
    visitors.emplace_back([&, request] {
      // The visit ends when the server goes; until then it waits for an answer that never comes.
      (void)(Tls() ? RunFor(TlsVisit(server_->public_port(), ca_.CaFile(), request + "x"))
                   : RunFor(PlainVisit(server_->public_port(), request + "x")));
      if (gone) ++ended;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return service_->Accepted() == kVisitors; }));
  gone = true;
  server_.reset();
  for (auto& t : visitors) t.join();
  EXPECT_EQ(ended.load(), kVisitors);
}

INSTANTIATE_TEST_SUITE_P(Visitors, ServerLoops, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace tunnel::server
