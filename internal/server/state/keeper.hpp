// Writes the server's state down when it changes: at once for what must not be lost (a token
// handed out: its device must still get in after a crash a second later; a revocation), within
// a moment for the rest (claims and releases, which come in bursts when many agents reconnect
// and need one write for the whole burst).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/log.hpp"
#include "internal/server/state/state_file.hpp"

namespace tunnel::server {

class StateKeeper : public std::enable_shared_from_this<StateKeeper> {
 public:
  // snapshot gives the state to write; ex runs the delayed writes.
  StateKeeper(StateFile file, std::function<SavedState()> snapshot, boost::asio::any_io_executor ex,
              std::chrono::milliseconds delay = std::chrono::milliseconds(500))
      : file_(std::move(file)), snapshot_(std::move(snapshot)), ex_(std::move(ex)), delay_(delay) {}

  // The state changed; now: write before returning. Any thread.
  void Changed(bool now);
  // Writes now what is still waiting (at a stop). Returns the error of the write, if any.
  base::Error Flush();

 private:
  base::Error Write();

  StateFile file_;
  std::function<SavedState()> snapshot_;
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds delay_;
  std::mutex write_mu_;  // one write at a time, each of a snapshot taken inside it
  std::mutex mu_;
  bool scheduled_ = false;  // a delayed write is on its way
  base::LogLimiter log_{"State: ", 5, 1};
};

}  // namespace tunnel::server
