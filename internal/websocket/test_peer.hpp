// The WebSocket client's scripted server: it reads the upgrade request, answers with exact
// bytes and reads the client's frames byte for byte, over loopback TCP or over an in-memory
// transport.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/websocket/websocket.hpp"
#include "tests/support/http_answer.hpp"
#include "tests/support/mem_transport.hpp"
#include "tests/support/run.hpp"

namespace tunnel::websocket::wstest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using testsupport::RunCo;
using testsupport::RunUntil;
using testsupport::Settle;

// Builds a server frame: first byte b0 (FIN, RSV, opcode), an unmasked payload unless mask.
inline std::string Frame(std::uint8_t b0, const std::string& payload, bool mask = false,
                         std::uint32_t key = 0x11223344) {
  std::string f(1, static_cast<char>(b0));
  std::uint8_t mbit = mask ? 0x80 : 0;
  std::uint64_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(mbit | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(mbit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(mbit | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  }
  std::string body = payload;
  if (mask) {
    std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                         static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
    f.append(reinterpret_cast<const char*>(k), 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ k[i & 3]);
  }
  return f + body;
}

inline std::string ClosePayload(std::uint16_t status, const std::string& reason) {
  return std::string{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)} + reason;
}

// A frame as the client sent it, payload unmasked.
struct ClientFrame {
  std::string header;  // the raw header bytes, masking key included
  std::uint8_t b0 = 0;
  bool masked = false;
  std::string payload;
  std::uint16_t CloseStatus() const {
    return payload.size() < 2
               ? 0
               : static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                            static_cast<std::uint8_t>(payload[1]));
  }
  std::string CloseReason() const { return payload.size() < 2 ? "" : payload.substr(2); }
};

// The server end of one connection.
class RawPeer {
 public:
  explicit RawPeer(tcp::socket s)
      : ex_(s.get_executor()), t_(std::make_shared<net::TcpTransport>(std::move(s))) {}
  RawPeer(asio::any_io_executor ex, std::shared_ptr<net::Transport> t)
      : ex_(std::move(ex)), t_(std::move(t)) {}

  // Reads up to and including the blank line that ends the request header.
  asio::awaitable<std::string> ReadRequest() {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string req = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        co_return req;
      }
      if (!co_await More()) co_return std::string();
    }
  }

  // The value of a header line (name compared case-insensitively), nullopt when absent.
  static std::optional<std::string> Header(const std::string& req, const std::string& name) {
    return testsupport::HeaderValue(req, name);
  }

  asio::awaitable<bool> Send(std::string bytes) {
    std::array<asio::const_buffer, 1> b{asio::buffer(bytes)};
    auto t = t_;
    co_return !co_await t->WriteAll(b);
  }

  // Answers the upgrade request req correctly, with extra bytes behind the answer.
  asio::awaitable<bool> Accept(const std::string& req, const std::string& behind = "") {
    auto key = Header(req, "Sec-WebSocket-Key").value_or("");
    co_return co_await Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(key) + "\r\n\r\n" + behind);
  }

  asio::awaitable<std::optional<std::string>> ReadN(std::size_t n) {
    while (buf_.size() < n) {
      if (!co_await More()) co_return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    co_return out;
  }

  asio::awaitable<std::optional<ClientFrame>> ReadFrame() {
    ClientFrame f;
    auto h = co_await ReadN(2);
    if (!h) co_return std::nullopt;
    f.header = *h;
    f.b0 = static_cast<std::uint8_t>((*h)[0]);
    auto b1 = static_cast<std::uint8_t>((*h)[1]);
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7F;
    std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extra) {
      auto e = co_await ReadN(extra);
      if (!e) co_return std::nullopt;
      f.header += *e;
      len = 0;
      for (char c : *e) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    std::string key;
    if (f.masked) {
      auto k = co_await ReadN(4);
      if (!k) co_return std::nullopt;
      key = *k;
      f.header += key;
    }
    auto p = co_await ReadN(static_cast<std::size_t>(len));
    if (!p) co_return std::nullopt;
    f.payload = *p;
    if (f.masked) {
      for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
    }
    co_return f;
  }

  // True when the client ends the connection (any buffered bytes are dropped) within limit.
  asio::awaitable<bool> WaitEof(std::chrono::milliseconds limit = 10000ms) {
    asio::steady_timer t(ex_);
    t.expires_after(limit);
    bool timed_out = false;
    t.async_wait([&, transport = t_](boost::system::error_code ec) {
      if (!ec) {
        timed_out = true;
        transport->Close();
      }
    });
    buf_.clear();
    while (co_await More()) buf_.clear();
    t.cancel();
    co_return !timed_out;
  }

  void Close() { t_->Close(); }
  std::string& Buffered() { return buf_; }

 private:
  asio::awaitable<bool> More() {
    std::uint8_t tmp[16384];
    auto t = t_;
    auto [ec, n] = co_await t->ReadSome(tmp);
    if (ec) co_return false;
    buf_.append(reinterpret_cast<const char*>(tmp), n);
    co_return true;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<net::Transport> t_;
  std::string buf_;
};

// Listens on 127.0.0.1 on a free port.
class RawServer {
 public:
  explicit RawServer(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  asio::awaitable<RawPeer> AcceptPeer() {
    auto [ec, s] = co_await acceptor_.async_accept(kUse);
    if (ec) throw std::runtime_error("accept: " + ec.message());
    co_return RawPeer(std::move(s));
  }
  tcp::acceptor& Acceptor() { return acceptor_; }

 private:
  tcp::acceptor acceptor_;
};

// Options for a direct dial to a loopback server, independent of the environment's proxies.
inline DialOptions DirectOptions(const std::string& url) {
  DialOptions o;
  o.url = url;
  o.subdomain = "demo";
  o.token = "secret-token";
  o.proxy = net::ProxyConfig::FromValues("", "", "", false);
  return o;
}

}  // namespace tunnel::websocket::wstest
