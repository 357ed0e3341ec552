/*
 * Drives the relay over real loopback sockets: a blocking Client sends through a LinkProxy to an
 * EchoServer, and the echo returns the same way. The tests change settings, mostly on open
 * connections, and check the bytes, the error or the elapsed time. Time is checked only against
 * lower bounds, so a slow machine does not fail them.
 */
#include "tests/support/link_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace tunnel::testsupport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Dir = LinkProxy::Dir;

// Echoes every connection back on its own thread until the peer ends it.
class EchoServer {
 public:
  EchoServer() : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s)]() mutable {
          char buf[65536];
          boost::system::error_code ec;
          for (;;) {
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            // A failed read gives n = 0, so its error is kept for the check below.
            if (n > 0) asio::write(s, asio::buffer(buf, n), ec);
            if (ec) break;
          }
          s.shutdown(tcp::socket::shutdown_send, ec);
        }).detach();
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept fail on Linux, which ends the loop
  // so that join can return.
  ~EchoServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Client {
  explicit Client(std::uint16_t port) : socket(ctx) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
  }
  // Sends text and reads back as many bytes; the error that cut the read short, if any.
  boost::system::error_code RoundTrip(const std::string& text, std::string& back) {
    boost::system::error_code ec;
    // The whole text is written before anything is read. That works for 300000 bytes because the
    // undelayed, unlimited up direction buffers up to 1 MiB in the relay, even when the echo backs
    // up.
    asio::write(socket, asio::buffer(text), ec);
    back.clear();
    if (ec) return ec;
    back.assign(text.size(), '\0');
    std::size_t n = asio::read(socket, asio::buffer(back), ec);
    // Keeps just the bytes that arrived, so after an error back holds the part that got through.
    back.resize(n);
    return ec;
  }
  asio::io_context ctx;
  tcp::socket socket;
};

TEST(LinkProxyTest, RelaysBytesExactlyAndDelaysEachWay) {
  EchoServer echo;
  LinkProxy proxy("127.0.0.1", echo.port());
  Client c(proxy.port());
  std::string big(300000, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 and byte
  // 256 is 1. Lost or swapped blocks then show up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::string back;
  ASSERT_FALSE(c.RoundTrip(big, back));
  EXPECT_EQ(back, big);

  proxy.SetDelay(Dir::kUp, 40ms);
  proxy.SetDelay(Dir::kDown, 40ms);
  auto start = Clock::now();
  ASSERT_FALSE(c.RoundTrip("ping", back));
  EXPECT_EQ(back, "ping");
  // 40 ms up and 40 ms down, applied to a connection that was already open.
  EXPECT_GE(Clock::now() - start, 80ms);
}

TEST(LinkProxyTest, StallAndBlackholeHoldBytesUntilLifted) {
  EchoServer echo;
  LinkProxy proxy("127.0.0.1", echo.port());
  for (bool blackhole : {false, true}) {
    SCOPED_TRACE(blackhole ? "blackhole" : "stall");
    Client c(proxy.port());
    std::string back;
    // A completed round trip shows that the upstream connection is in place before the fault is
    // switched on.
    ASSERT_FALSE(c.RoundTrip("warm", back));
    if (blackhole) {
      proxy.SetBlackhole(true);
    } else {
      // Here the echo server still gets the bytes, and the relay holds the reply; under a
      // blackhole they do not get as far as the server.
      proxy.SetStall(Dir::kDown, true);
    }
    asio::write(c.socket, asio::buffer(std::string("held")));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.socket.available(), 0u);
    if (blackhole) {
      // The proxy serves both passes, so each must lift its fault before the next warm-up.
      proxy.SetBlackhole(false);
    } else {
      proxy.SetStall(Dir::kDown, false);
    }
    back.assign(4, '\0');
    asio::read(c.socket, asio::buffer(back));
    EXPECT_EQ(back, "held");
  }
}

TEST(LinkProxyTest, ResetAndCutEndConnectionsAbruptly) {
  EchoServer echo;
  LinkProxy proxy("127.0.0.1", echo.port());
  {
    Client c(proxy.port());
    std::string back;
    // connect can succeed before the relay has accepted, so this makes sure ResetAll finds the
    // connection.
    ASSERT_FALSE(c.RoundTrip("x", back));
    proxy.ResetAll();
    EXPECT_EQ(c.RoundTrip("after reset", back), asio::error::connection_reset);
  }
  {
    // The budget belongs to the direction, so it can be set before the client exists. Of the 100
    // echoed bytes 10 pass, then both sides are reset.
    proxy.CutAfter(Dir::kDown, 10);
    Client c(proxy.port());
    std::string back;
    auto ec = c.RoundTrip(std::string(100, 'a'), back);
    EXPECT_EQ(back, std::string(10, 'a'));
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::eof) << ec.message();
  }
}

TEST(LinkProxyTest, RateLimitPacesABulkTransfer) {
  EchoServer echo;
  LinkProxy proxy("127.0.0.1", echo.port());
  // At this rate the writer sends at most 5000 bytes, then pauses 5 ms. The pauses before the last
  // slice of 300000 bytes add up to at least 295 ms, above the 250 ms checked.
  proxy.SetRate(Dir::kDown, 1000000);
  Client c(proxy.port());
  std::string back;
  auto start = Clock::now();
  ASSERT_FALSE(c.RoundTrip(std::string(300000, 'r'), back));
  EXPECT_EQ(back.size(), 300000u);
  // 0.3 MB at 1 MB/s: at least a quarter second, whatever the machine's load.
  EXPECT_GE(Clock::now() - start, 250ms);
}

}  // namespace
}  // namespace tunnel::testsupport
