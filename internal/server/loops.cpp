#include "internal/server/loops.hpp"

#include <algorithm>

namespace tunnel::server {

Loops::Loops(std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    // One thread runs each loop: handlers it posts to itself skip the shared queue.
    loops_.push_back(std::make_unique<Loop>(1));
    // A loop with nothing to do yet (no connection dealt to it) must wait, not return.
    busy_.emplace_back(loops_.back()->get_executor());
  }
}

Loops::~Loops() {
  Stop();
  Join();
  busy_.clear();
  // A suspended task of one loop may be owned by a handler of another: a visitor's task waits
  // for a step that runs on its agent's loop. Destroying that handler hands the task back to
  // its own loop, which must still be there to take it and destroy it in turn. So every loop's
  // handlers go before any loop does, in rounds, until handing back stops: a chain of waits
  // across loops is at most a visitor waiting on its agent, so three rounds leave nothing.
  for (int round = 0; round < 3; ++round) {
    for (auto& loop : loops_) loop->DestroyHandlers();
  }
  while (!loops_.empty()) loops_.pop_back();
}

Loops::Executor Loops::Next() {
  return executor(next_.fetch_add(1, std::memory_order_relaxed) % loops_.size());
}

void Loops::Start() {
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
}

void Loops::Run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([l = loops_[i].get()] { l->run(); });
  }
  loops_[0]->run();
  Join();
}

void Loops::Stop() {
  for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->stop();
}

void Loops::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace tunnel::server
