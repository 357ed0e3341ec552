// The server's event loops: one io_context per thread. Each connection lives on one loop for
// its whole life (an agent's session and its streams, or a visitor's socket, TLS and request
// head), so nothing of one connection ever runs on two threads at once and the code of a
// connection needs no locks. Connections are dealt to the loops in turn.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tunnel::server {

class Loops {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // n loops (at least one); none runs until Start or Run.
  explicit Loops(std::size_t n);
  // Stops and joins the threads, then tears the loops down together (see the .cpp).
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t size() const { return loops_.size(); }
  Executor executor(std::size_t i) { return loops_[i]->get_executor(); }
  // The loop of the next connection.
  Executor Next();

  // Runs every loop on a thread of its own.
  void Start();
  // Runs the first loop on the calling thread and the others on threads of their own; returns
  // once Stop was called and every loop has returned.
  void Run();
  // Makes every loop return as soon as it can. Safe from any thread, also from a loop's own.
  void Stop();

 private:
  class Loop : public boost::asio::io_context {
   public:
    using io_context::io_context;
    // Destroys every handler the loop holds, without destroying the loop itself.
    void DestroyHandlers() { shutdown(); }
  };

  void Join();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::optional<boost::asio::executor_work_guard<Executor>>> busy_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tunnel::server
