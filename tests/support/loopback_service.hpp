// A loopback TCP service on a thread of its own, standing for the local service behind a
// tunnel or any other peer a test needs: each accepted connection runs `serve` there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace tunnel::testsupport {

class LoopbackService {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit LoopbackService(Handler serve)
      : acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(ctx_, Accept(std::move(serve)), Report);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~LoopbackService() {
    ctx_.stop();
    thread_.join();
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  // An exception of the service's own code is a bug of the test: it fails the test instead of
  // vanishing or ending the service's thread.
  static void Report(std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "loopback service: " << ex.what();
    } catch (...) {
      ADD_FAILURE() << "loopback service: unknown exception";
    }
  }

  boost::asio::awaitable<void> Accept(Handler serve) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      boost::asio::co_spawn(ctx_, serve(std::move(socket)), Report);
    }
  }

  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tunnel::testsupport
