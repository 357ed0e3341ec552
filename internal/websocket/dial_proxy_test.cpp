// Opening the control connection through a real HTTP proxy (tinyproxy) named by the
// environment: CONNECT for ws:// and wss://, Basic credentials, NO_PROXY, the CGI refusal and
// a proxy that refuses the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <optional>
#include <vector>

#include "internal/websocket/test_peer.hpp"
#include "internal/websocket/websocket.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tinyproxy.hpp"

namespace tunnel::websocket {
namespace {

using namespace wstest;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ScopedEnv;
using testsupport::TestCa;
using testsupport::Tinyproxy;

// The server's name in the control URL. It must reach loopback on every machine without being
// "localhost" or a loopback address in standard form, which always go direct: the short IPv4
// form is resolved by the system's resolver without any lookup, yet is no address to the
// proxy rules, so the proxy paths are taken.
const char* const kServerName = "127.1";

const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                 "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

class DialProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = kServerName;
    ca_.emplace(std::vector<std::string>{"localhost", "127.0.0.1", host_});
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_->CaFile()));
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_DIR", std::nullopt));
    tls_ctx_.use_certificate_chain(asio::buffer(ca_->Server().cert_pem));
    tls_ctx_.use_private_key(asio::buffer(ca_->Server().key_pem), ssl::context::pem);
  }

  void SetEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : kProxyVariables) {
      auto it = vars.find(name);
      env_.push_back(std::make_unique<ScopedEnv>(
          name, it == vars.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
  }

  // Accepts one WebSocket (TLS or not) and keeps it until the client closes.
  void Serve(bool tls) {
    upgraded_ = false;
    asio::co_spawn(
        ctx_,
        [this, tls]() -> asio::awaitable<void> {
          auto [ec, sock] = co_await server_.Acceptor().async_accept(kUse);
          if (ec) co_return;
          beast::flat_buffer b;
          if (tls) {
            bws::stream<ssl::stream<tcp::socket>> ws(std::move(sock), tls_ctx_);
            auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kUse);
            if (hec) co_return;
            auto [aec] = co_await ws.async_accept(kUse);
            upgraded_ = !aec;
            co_await ws.async_read(b, kUse);
          } else {
            bws::stream<tcp::socket> ws(std::move(sock));
            auto [aec] = co_await ws.async_accept(kUse);
            upgraded_ = !aec;
            co_await ws.async_read(b, kUse);
          }
        },
        testsupport::Rethrow);
  }

  std::string Url(bool tls) const {
    return std::string(tls ? "wss://" : "ws://") + host_ + ":" + std::to_string(server_.Port()) +
           "/_control";
  }

  // Dials with the proxy rules of the process environment, as the agent does.
  std::pair<std::shared_ptr<Conn>, base::Error> DialFromEnv(bool tls) {
    DialOptions o;
    o.url = Url(tls);
    o.subdomain = "demo";
    o.token = "secret-token";
    auto result = RunCo(ctx_, Dial(ctx_.get_executor(), o));
    if (result.first) RunCo(ctx_, result.first->Close(1000, ""));
    Settle(ctx_);
    return result;
  }

  asio::io_context ctx_;
  std::string host_;
  std::optional<TestCa> ca_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  ssl::context tls_ctx_{ssl::context::tls_server};
  RawServer server_{ctx_.get_executor()};
  bool upgraded_ = false;
};

TEST_F(DialProxyTest, TunnelsThroughTheProxyTheEnvironmentNames) {
  auto open = Tinyproxy::Start();
  auto guarded = Tinyproxy::Start({"agent", "s3cretpass", {}});
  auto picky = Tinyproxy::Start({"", "", {443}});
  ASSERT_TRUE(open && guarded && picky);
  const std::string target = host_ + ":" + std::to_string(server_.Port());
  const std::string dead = "http://127.0.0.1:1";

  struct Case {
    std::string name;
    bool tls;
    std::map<std::string, std::string> env;
    Tinyproxy* via;      // the proxy that must have seen the CONNECT, if any
    std::string error;   // "" for success; otherwise the start of the message
    std::string detail;  // a part the message must hold
  };
  const std::string send = "failed to WebSocket dial: failed to send handshake request: ";
  std::vector<Case> cases = {
      {"ws through HTTP_PROXY",
       false,
       {{"HTTP_PROXY", open->Url()}, {"HTTPS_PROXY", dead}},
       open.get(),
       "",
       ""},
      {"wss through HTTPS_PROXY",
       true,
       {{"HTTPS_PROXY", open->Url()}, {"HTTP_PROXY", dead}},
       open.get(),
       "",
       ""},
      {"lower case when upper is empty",
       false,
       {{"HTTP_PROXY", ""}, {"http_proxy", open->Url()}},
       open.get(),
       "",
       ""},
      {"without a scheme",
       true,
       {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(open->Port())}},
       open.get(),
       "",
       ""},
      {"credentials",
       true,
       {{"HTTPS_PROXY", guarded->UrlWithCredentials("agent", "s3cret%70ass")}},
       guarded.get(),
       "",
       ""},
      {"no credentials",
       false,
       {{"HTTP_PROXY", guarded->Url()}},
       nullptr,
       send,
       "refused CONNECT to " + target + ": 407"},
      // tinyproxy answers wrong credentials with 401: the message names whatever the proxy said.
      {"wrong credentials",
       false,
       {{"HTTP_PROXY", guarded->UrlWithCredentials("agent", "wrong-pw")}},
       nullptr,
       send,
       "refused CONNECT to " + target + ": 401"},
      {"CONNECT refused",
       false,
       {{"HTTP_PROXY", picky->Url()}},
       nullptr,
       send,
       "refused CONNECT to " + target + ": 403"},
      {"NO_PROXY bypass",
       false,
       {{"HTTP_PROXY", dead}, {"NO_PROXY", "example.com, " + host_}},
       nullptr,
       "",
       ""},
      {"CGI refuses HTTP_PROXY",
       false,
       {{"HTTP_PROXY", open->Url()}, {"REQUEST_METHOD", "GET"}},
       nullptr,
       send,
       "HTTP_PROXY"},
      {"CGI keeps HTTPS_PROXY",
       true,
       {{"HTTPS_PROXY", open->Url()}, {"REQUEST_METHOD", "GET"}},
       open.get(),
       "",
       ""},
      {"proxy down", false, {{"HTTP_PROXY", dead}}, nullptr, send, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.resize(2);
    SetEnv(c.env);
    std::size_t log_before = c.via ? c.via->Log().size() : 0;
    Serve(c.tls);
    auto [conn, err] = DialFromEnv(c.tls);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(upgraded_);
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.error));
      EXPECT_THAT(err.Message(), HasSubstr(c.detail));
      EXPECT_THAT(err.Message(), Not(HasSubstr("pass")));  // credentials never show
      EXPECT_THAT(err.Message(), Not(HasSubstr("wrong-pw")));
      EXPECT_FALSE(upgraded_);
      // The server's pending accept is left for the next case.
    }
    if (c.via) {
      std::string log = c.via->Log().substr(log_before);
      EXPECT_THAT(log, HasSubstr("CONNECT " + target)) << log;
    }
    if (!c.error.empty() && !upgraded_) {
      // Make the leftover accept finish so the next case starts clean.
      tcp::socket s(ctx_);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_.Port()));
      s.close();
      Settle(ctx_);
    }
  }
}

}  // namespace
}  // namespace tunnel::websocket
