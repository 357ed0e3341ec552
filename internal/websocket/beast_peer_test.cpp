// The client against an independent WebSocket server implementation (Boost.Beast) on loopback,
// in plain TCP and in TLS with a certificate authority made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "internal/websocket/test_peer.hpp"
#include "internal/websocket/websocket.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel::websocket {
namespace {

using namespace wstest;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::IssuedCert;
using testsupport::ScopedEnv;
using testsupport::TestCa;

using Bytes = std::vector<std::uint8_t>;
using PlainWs = bws::stream<tcp::socket>;
using TlsWs = bws::stream<ssl::stream<tcp::socket>>;

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 256);
  return s;
}

// One Beast server connection per test: TLS or not, it records the upgrade request, then runs
// the test's scenario against the WebSocket stream.
class BeastPeerTest : public ::testing::TestWithParam<bool> {
 protected:
  BeastPeerTest()
      : ca_({"localhost", "127.0.0.1"}),
        cert_file_env_("SSL_CERT_FILE", ca_.CaFile()),
        cert_dir_env_("SSL_CERT_DIR", std::nullopt),
        tls_ctx_(ssl::context::tls_server) {
    UseCert(ca_.Server());
    SSL_CTX_set_tlsext_servername_callback(tls_ctx_.native_handle(), &BeastPeerTest::OnServerName);
    SSL_CTX_set_tlsext_servername_arg(tls_ctx_.native_handle(), this);
    SSL_CTX_set_alpn_select_cb(tls_ctx_.native_handle(), &BeastPeerTest::OnAlpn, this);
  }

  bool Tls() const { return GetParam(); }

  void UseCert(const IssuedCert& cert) {
    tls_ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_ctx_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  }

  std::string Url(const std::string& host = "localhost") const {
    return std::string(Tls() ? "wss://" : "ws://") + host + ":" + std::to_string(server_.Port()) +
           "/_control";
  }

  // Starts the server side: scenario runs once the WebSocket is open.
  template <typename Scenario>
  void Serve(Scenario scenario) {
    asio::co_spawn(
        ctx_,
        [this, scenario]() -> asio::awaitable<void> {
          auto [ec, sock] = co_await server_.Acceptor().async_accept(kUse);
          if (ec) co_return;
          if (Tls()) {
            TlsWs ws(std::move(sock), tls_ctx_);
            auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kUse);
            server_tls_error_ = hec;
            if (hec) co_return;
            co_await Upgrade(ws, scenario);
          } else {
            PlainWs ws(std::move(sock));
            co_await Upgrade(ws, scenario);
          }
        },
        testsupport::Rethrow);
  }

  template <typename Ws, typename Scenario>
  asio::awaitable<void> Upgrade(Ws& ws, Scenario& scenario) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, kUse);
    if (rec) co_return;
    request_ = req;
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(0);
    auto [aec] = co_await ws.async_accept(req, kUse);
    if (aec) co_return;
    co_await scenario(ws);
  }

  std::pair<std::shared_ptr<Conn>, base::Error> Open(const std::string& host = "localhost") {
    auto o = DirectOptions(Url(host));
    return RunCo(ctx_, Dial(ctx_.get_executor(), o));
  }

  static int OnServerName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<BeastPeerTest*>(arg)->server_name_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }
  static int OnAlpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
                    void* arg) {
    static_cast<BeastPeerTest*>(arg)->alpn_offered_ = true;
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::io_context ctx_;
  TestCa ca_;
  ScopedEnv cert_file_env_, cert_dir_env_;
  ssl::context tls_ctx_;
  RawServer server_{ctx_.get_executor()};
  std::optional<http::request<http::string_body>> request_;
  std::optional<std::string> server_name_;
  bool alpn_offered_ = false;
  boost::system::error_code server_tls_error_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BeastPeerTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("Tls") : std::string("Plain");
                         });

TEST_P(BeastPeerTest, MessagesOfEverySizeCrossBothWays) {
  const std::vector<std::size_t> sizes = {0, 125, 126, 65535, 65536, 1 << 20};
  std::vector<std::string> received;  // by the server, with their message type
  bool all_binary = true;
  Serve([&](auto& ws) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kUse);
      if (ec) co_return;
      all_binary = all_binary && ws.got_binary();
      received.push_back(beast::buffers_to_string(b.data()));
      // Answer with the same size, different bytes.
      std::string reply = Pattern(sizes[i], 7);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), kUse);
      if (wec) co_return;
    }
    beast::flat_buffer b;
    co_await ws.async_read(b, kUse);  // until the client closes
  });
  auto [conn, err] = Open();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(request_);
  EXPECT_EQ((*request_)["X-Tunnel-Subdomain"], "demo");
  EXPECT_EQ((*request_)["X-Tunnel-Auth"], "secret-token");
  EXPECT_EQ((*request_)[http::field::host], "localhost:" + std::to_string(server_.Port()));
  if (Tls()) {
    EXPECT_EQ(server_name_, "localhost");
    EXPECT_FALSE(alpn_offered_) << "the upgrade must stay on HTTP/1.1";
  }

  auto view = conn->ByteStreamView();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::string msg = Pattern(sizes[i], 1);
    Bytes out(msg.begin(), msg.end());
    auto w = RunCo(ctx_, view->Write(out));
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, sizes[i]);
    ASSERT_TRUE(RunUntil(ctx_, [&] { return received.size() > i; }));
    std::string back;
    Bytes buf(70000);
    while (back.size() < sizes[i]) {
      auto r = RunCo(ctx_, view->Read(buf));
      ASSERT_FALSE(r.err) << r.err.Message();
      back.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
    }
    EXPECT_TRUE(back == Pattern(sizes[i], 7));
    ASSERT_EQ(received.size(), i + 1);
    EXPECT_TRUE(received[i] == msg);
  }
  EXPECT_TRUE(all_binary);
  RunCo(ctx_, conn->Close(1000, ""));
}

TEST_P(BeastPeerTest, ServerPingIsAnsweredWhileAReadWaits) {
  std::optional<std::string> pong;
  Serve([&](auto& ws) -> asio::awaitable<void> {
    ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) pong = std::string(payload);
    });
    // Beast sees control frames only while it reads: read until the client's message.
    co_await ws.async_ping(bws::ping_data("heartbeat"), kUse);
    beast::flat_buffer b;
    co_await ws.async_read(b, kUse);
    std::string after = "after the ping";
    co_await ws.async_write(asio::buffer(after), kUse);
    b.clear();
    co_await ws.async_read(b, kUse);
  });
  auto [conn, err] = Open();
  ASSERT_FALSE(err) << err.Message();
  auto view = conn->ByteStreamView();
  Bytes buf(64);
  auto read = asio::co_spawn(ctx_, view->Read(buf), asio::use_future);
  ASSERT_TRUE(RunUntil(ctx_, [&] { return pong.has_value(); }));
  EXPECT_EQ(*pong, "heartbeat");
  EXPECT_NE(read.wait_for(0s), std::future_status::ready);
  Bytes go = {'g', 'o'};
  RunCo(ctx_, view->Write(go));
  auto r = testsupport::RunUntilReady(ctx_, read);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)), "after the ping");
  RunCo(ctx_, conn->Close(1000, ""));
}

TEST_P(BeastPeerTest, CloseFromEitherSide) {
  struct Case {
    bool server_first;
    std::uint16_t code;
    std::string reason;
    std::string read_error;  // for a server close; "" is end-of-stream
  };
  std::vector<Case> cases = {
      {true, 1000, "bye", ""},
      {true, 1001, "", ""},
      {true, 1011, "oops",
       "failed to get reader: received close frame: status = StatusInternalError and reason = "
       "\"oops\""},
      {false, 1011, "closing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) +
                 (c.server_first ? " from the server" : " from the agent"));
    std::optional<bws::close_reason> seen;
    boost::system::error_code server_ec;
    bool server_done = false;
    Serve([&](auto& ws) -> asio::awaitable<void> {
      if (c.server_first) {
        auto [ec] = co_await ws.async_close(
            bws::close_reason(static_cast<bws::close_code>(c.code), c.reason), kUse);
        server_ec = ec;  // success: our close frame was answered
      } else {
        beast::flat_buffer b;
        auto [ec, n] = co_await ws.async_read(b, kUse);
        server_ec = ec;
      }
      seen = ws.reason();
      server_done = true;
    });
    auto [conn, err] = Open();
    ASSERT_FALSE(err) << err.Message();
    auto view = conn->ByteStreamView();
    if (c.server_first) {
      Bytes buf(16);
      auto r = RunCo(ctx_, view->Read(buf));
      if (c.read_error.empty()) {
        EXPECT_TRUE(base::Is(r.err, base::Errc::kEof)) << r.err.Message();
      } else {
        EXPECT_EQ(r.err.Message(), c.read_error);
      }
      ASSERT_TRUE(RunUntil(ctx_, [&] { return server_done; }));
      EXPECT_FALSE(server_ec) << server_ec.message();
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->code, c.code) << "the agent echoes the status";
      EXPECT_EQ(std::string(seen->reason.data(), seen->reason.size()), c.reason);
      EXPECT_TRUE(RunCo(ctx_, conn->Close(1011, "closing"))) << "nothing left to close";
    } else {
      auto cerr = RunCo(ctx_, conn->Close(c.code, c.reason));
      EXPECT_FALSE(cerr) << cerr.Message();
      ASSERT_TRUE(RunUntil(ctx_, [&] { return server_done; }));
      EXPECT_EQ(server_ec, bws::error::closed);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->code, c.code);
      EXPECT_EQ(std::string(seen->reason.data(), seen->reason.size()), c.reason);
    }
    Settle(ctx_);
  }
}

// TLS failures: the server's certificate does not check out.
class TlsRefusalTest : public BeastPeerTest {};
INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusalTest, ::testing::Values(true),
                         [](const auto&) { return std::string("Tls"); });

TEST_P(TlsRefusalTest, UntrustedOrMisnamedCertificatesFailTheOpen) {
  TestCa other;  // not trusted through SSL_CERT_FILE
  struct Case {
    const char* name;
    IssuedCert cert;
    std::string host;
  };
  std::vector<Case> cases = {
      {"untrusted authority", other.Server(), "localhost"},
      {"other name", ca_.Issue({"other.example"}, "other"), "localhost"},
      {"name only, dialled by address", ca_.Issue({"localhost"}, "nameonly"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseCert(c.cert);
    bool upgraded = false;
    Serve([&](auto&) -> asio::awaitable<void> {
      upgraded = true;
      co_return;
    });
    auto [conn, err] = Open(c.host);
    EXPECT_EQ(conn, nullptr);
    EXPECT_THAT(err.Message(),
                StartsWith("failed to WebSocket dial: failed to send handshake request: tls: "));
    EXPECT_THAT(err.Message(), HasSubstr("certificate"));
    Settle(ctx_);
    EXPECT_FALSE(upgraded);
  }
  // And with the right certificate the same server works.
  UseCert(ca_.Issue({"localhost", "127.0.0.1"}, "good"));
  Serve([&](auto& ws) -> asio::awaitable<void> {
    beast::flat_buffer b;
    co_await ws.async_read(b, kUse);
  });
  auto [conn, err] = Open("127.0.0.1");
  EXPECT_FALSE(err) << err.Message();
  if (conn) RunCo(ctx_, conn->Close(1000, ""));
}

}  // namespace
}  // namespace tunnel::websocket
