// The deployment behind nginx, as shipped in deploy/nginx: nginx terminates TLS for the agents'
// name and the visitors' names and passes everything to tunnel-server on loopback, which trusts
// its forwarding headers. The built agent pairs and tunnels over wss:// through it; visitors use
// HTTPS and a WebSocket upgrade; the server sees each client's own address.
#include "tests/support/nginx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "internal/server/server.hpp"
#include "tests/support/env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_service.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/test_ca.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Process;

constexpr char kToken[] = "nginx-test-token-0123456789abcdef";

// The local service: an HTTP answer, or after a WebSocket upgrade an echo of the raw bytes.
asio::awaitable<void> Site(tcp::socket s) {
  asio::streambuf in;
  auto [ec, n] =
      co_await asio::async_read_until(s, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
  in.consume(n);
  if (head.find("Upgrade: websocket") != std::string::npos) {
    std::string ok =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    if (in.size() > 0) {
      co_await asio::async_write(s, in.data(), asio::as_tuple(asio::use_awaitable));
      in.consume(in.size());
    }
    char buf[4096];
    for (;;) {
      auto [rec, rn] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, rn), asio::as_tuple(asio::use_awaitable));
    }
  }
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

// A TLS client to nginx from source, for name (SNI, certificate check and Host).
class Client {
 public:
  Client(const std::string& source, std::uint16_t port, const std::string& name,
         const std::string& ca_file)
      : ctx_(ssl::context::tls_client), s_(io_, ctx_) {
    ctx_.load_verify_file(ca_file);
    s_.set_verify_mode(ssl::verify_peer);
    s_.set_verify_callback(ssl::host_name_verification(name));
    SSL_set_tlsext_host_name(s_.native_handle(), name.c_str());
    auto& sock = s_.next_layer();
    sock.open(tcp::v4());
    sock.bind({asio::ip::make_address(source), 0});
    timeval limit{20, 0};  // a test that hangs fails instead
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    s_.handshake(ssl::stream_base::client);
  }
  void Send(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
  // Everything until nginx ends the connection.
  std::string ReadAll() { return ReadUntil(std::string(1, '\0')); }
  // Reads until needle has arrived (or the connection ends); returns all read so far.
  std::string ReadUntil(const std::string& needle) {
    char buf[8192];
    while (got_.find(needle) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = s_.read_some(asio::buffer(buf), ec);
      got_.append(buf, n);
      if (ec) break;
    }
    return got_;
  }

 private:
  asio::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> s_;
  std::string got_;
};

std::string Get(const std::string& source, std::uint16_t port, const std::string& name,
                const std::string& ca, const std::string& path, const std::string& extra = "") {
  Client c(source, port, name, ca);
  c.Send("GET " + path + " HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extra + "\r\n");
  return c.ReadAll();
}

std::string Post(const std::string& source, std::uint16_t port, const std::string& name,
                 const std::string& ca, const std::string& path, const std::string& body,
                 const std::string& extra) {
  Client c(source, port, name, ca);
  c.Send("POST " + path + " HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body);
  return c.ReadAll();
}

TEST(Nginx, PairingTunnelAndVisitorsThroughTheReverseProxy) {
  testsupport::TestCa ca({"localhost", "app.localhost", "paired.localhost", "127.0.0.1"});
  testsupport::LogCapture log;
  server::Options o;
  o.tokens = {kToken};
  o.trusted_proxies = server::TrustedProxies::Parse("127.0.0.1").first;
  o.pairing.max_inits_per_window = 2;
  server::ThreadedServer server(o);
  auto nginx = testsupport::Nginx::Start(
      {std::string(TUNNEL_SOURCE_DIR) + "/deploy/nginx/tunnel-server.conf", "localhost",
       ca.Server().cert_file, ca.Server().key_file, server.control_port(), server.public_port()});
  ASSERT_NE(nginx, nullptr);
  const std::uint16_t port = nginx->Port();
  const std::string p = std::to_string(port);
  testsupport::LoopbackService site(Site);

  std::map<std::string, std::optional<std::string>> env = {{"SSL_CERT_FILE", ca.CaFile()},
                                                           {"SSL_CERT_DIR", std::nullopt}};
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }

  // An agent with a token, over wss:// through nginx.
  auto agent = Process::Start({TUNNEL_AGENT_BIN, "-server", "wss://localhost:" + p, "-local",
                               site.Addr(), "-subdomain", "app", "-token", kToken},
                              env);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForStderr("Tunnel established!", 30s))
      << agent->Stderr() << nginx->ErrorLog();

  // A visitor over HTTPS from its own address; the access line names that address.
  EXPECT_THAT(Get("127.0.0.2", port, "app.localhost", ca.CaFile(), "/"), HasSubstr("hello"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Contains("peer=127.0.0.2 "); }, 10s))
      << log.Text();

  // A WebSocket upgrade end to end.
  {
    Client ws("127.0.0.3", port, "app.localhost", ca.CaFile());
    ws.Send("GET /ws HTTP/1.1\r\nHost: app.localhost:" + p +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_THAT(ws.ReadUntil("\r\n\r\n"), HasSubstr("101 Switching Protocols"));
    ws.Send("echo through the proxy");
    EXPECT_THAT(ws.ReadUntil("echo through the proxy"), HasSubstr("echo through the proxy"));
  }

  // Pairing through nginx: the address handed out is the public one, and the approval goes
  // through the page's own forms.
  auto paired = Process::Start({TUNNEL_AGENT_BIN, "-server", "https://localhost:" + p, "-local",
                                site.Addr(), "-subdomain", "paired"},
                               env);
  ASSERT_NE(paired, nullptr);
  const std::regex banner_re("Go to: (\\S+)\\s+2\\. Enter this code: (\\S+)\\s");
  std::string banner;
  std::smatch m;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        banner = paired->Stdout();
        return std::regex_search(banner, m, banner_re);
      },
      30s))
      << banner << paired->Stderr();
  EXPECT_EQ(m[1].str(), "https://localhost:" + p + "/device");
  const std::string code = m[2].str();
  const std::string page = Get("127.0.0.1", port, "localhost", ca.CaFile(), "/device");
  std::smatch t;
  ASSERT_TRUE(std::regex_search(page, t, std::regex("name=\"form_token\" value=\"([0-9a-f]+)\"")))
      << page;
  const std::string form_headers =
      "Origin: https://localhost:" + p + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // The code's details name the client nginx passed on: the agent, on this machine.
  const std::string details = Post("127.0.0.1", port, "localhost", ca.CaFile(), "/device",
                                   "form_token=" + t[1].str() + "&user_code=" + code, form_headers);
  EXPECT_THAT(details, HasSubstr("<dt>Asked from</dt><dd>127.0.0.1</dd>"));
  ASSERT_TRUE(
      std::regex_search(details, t, std::regex("name=\"form_token\" value=\"([0-9a-f]+)\"")))
      << details;
  const std::string approved = Post("127.0.0.1", port, "localhost", ca.CaFile(), "/device",
                                    "form_token=" + t[1].str() + "&decision=approve", form_headers);
  EXPECT_THAT(approved, HasSubstr("Device approved"));
  EXPECT_TRUE(paired->WaitForStderr("Tunnel established!", 30s)) << paired->Stderr();

  // Limits per address apply to the client behind the proxy: 127.0.0.4 runs out of pairing
  // requests, 127.0.0.5 has its own.
  const std::string init_extra;
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(
        Post("127.0.0.4", port, "localhost", ca.CaFile(), "/api/auth/device/init", "", init_extra),
        HasSubstr("200 OK"));
  }
  EXPECT_THAT(
      Post("127.0.0.4", port, "localhost", ca.CaFile(), "/api/auth/device/init", "", init_extra),
      HasSubstr("429"));
  EXPECT_THAT(
      Post("127.0.0.5", port, "localhost", ca.CaFile(), "/api/auth/device/init", "", init_extra),
      HasSubstr("200 OK"));
}

}  // namespace
}  // namespace tunnel
