// Where the codes live that every node answering for pairing must agree on: a code is asked for
// on one node, approved on another and polled on a third. The store holds what they share (the
// codes, their state, the details of the device shown to the person deciding); the bounds per
// address and the page's form values stay with each node. Every state change is atomic: a code
// is decided once (approve and deny never both win) and an approval is consumed once.
//
// Neither a device code nor a token is ever stored: codes are known by the digest of their
// device code, and the token is made by the node that consumes the approval.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tunnel::pairing {

enum class CodeState { kPending, kApproved, kDenied };

struct StoredCode {
  std::string device_key;  // DeviceKey of the device code
  std::string user_code;
  CodeState state = CodeState::kPending;
  // Shown to the person deciding: the address the device asked from and when.
  std::string peer;
  std::chrono::system_clock::time_point asked_at;
};

// What the store knows a device code by: its SHA-256, in lower-case hex.
std::string DeviceKey(std::string_view device_code);

template <class T>
struct StoreResult {
  T value{};
  base::Error err;
};

class CodeStore {
 public:
  virtual ~CodeStore() = default;

  // Adds a pending code for lifetime; false (and nothing added) when its user code or device
  // key is taken already.
  virtual boost::asio::awaitable<StoreResult<bool>> Create(StoredCode code,
                                                           std::chrono::seconds lifetime) = 0;
  // nullopt: never issued, expired, spent or removed.
  virtual boost::asio::awaitable<StoreResult<std::optional<StoredCode>>> FindByUser(
      std::string user_code) = 0;
  virtual boost::asio::awaitable<StoreResult<std::optional<StoredCode>>> FindByDevice(
      std::string device_key) = 0;

  struct Decided {
    std::optional<StoredCode> code;  // as it is now; nullopt when there is none
    bool changed = false;            // this call decided it; else it was decided already
  };
  // Approves or denies a pending code; one decided already keeps its state.
  virtual boost::asio::awaitable<StoreResult<Decided>> Decide(std::string device_key,
                                                              bool approve) = 0;

  struct Consumed {
    std::optional<StoredCode> code;  // as it was; nullopt when there is none
    bool consumed = false;           // it was approved, and this call removed it
  };
  // Removes an approved code: of calls at once, exactly one consumes it. A code still pending
  // or denied stays as it is.
  virtual boost::asio::awaitable<StoreResult<Consumed>> Consume(std::string device_key) = 0;

  // Drops a code that is pending or denied, to make room; an approved code waits for its
  // device's poll and stays.
  virtual boost::asio::awaitable<base::Error> Remove(std::string device_key) = 0;
};

// The store of a server that runs alone: a table in memory.
std::shared_ptr<CodeStore> MakeMemoryStore();

}  // namespace tunnel::pairing
