// Codes in memory, for a server that runs alone. Each call completes at once, so the store is
// as fast as the table it replaced; a mutex covers calls from every loop.
#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/pairing/store.hpp"

namespace tunnel::pairing {
namespace asio = boost::asio;

// Returns the SHA-256 of the device code as 64 lower-case hex digits. Stores and tables are keyed
// by this digest, so none of them has to hold the code that the device itself presents.
std::string DeviceKey(std::string_view device_code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(device_code.data()), device_code.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char c : digest) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

// The three tables describe one set of codes, so an entry is added to or erased from all of them
// under one hold of mu_. No method awaits anything while it holds the lock, so it is not kept
// across a suspension.
class MemoryStore final : public CodeStore {
 public:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<StoreResult<bool>> Create(StoredCode code,
                                            std::chrono::seconds lifetime) override {
    std::lock_guard lock(mu_);
    // Dropping expired codes first lets a user code be drawn again once its earlier holder has
    // lapsed.
    DropExpired();
    // On a clash nothing has been written yet, so the caller can simply try again with another
    // user code.
    if (by_user_.count(code.user_code) != 0 || by_device_.count(code.device_key) != 0) {
      co_return StoreResult<bool>{false, {}};
    }
    by_user_[code.user_code] = code.device_key;
    const auto expires = Clock::now() + lifetime;
    by_expiry_.emplace(expires, code.device_key);
    // The key is copied out before code is moved into the entry; reading code.device_key in the
    // same call could find it already emptied.
    std::string key = code.device_key;
    by_device_.emplace(std::move(key), Entry{std::move(code), expires});
    co_return StoreResult<bool>{true, {}};
  }

  asio::awaitable<StoreResult<std::optional<StoredCode>>> FindByUser(
      std::string user_code) override {
    std::lock_guard lock(mu_);
    DropExpired();
    auto it = by_user_.find(user_code);
    if (it == by_user_.end()) co_return StoreResult<std::optional<StoredCode>>{};
    // at() finds its entry because by_user_ and by_device_ gain and lose codes together.
    co_return StoreResult<std::optional<StoredCode>>{by_device_.at(it->second).code, {}};
  }

  asio::awaitable<StoreResult<std::optional<StoredCode>>> FindByDevice(
      std::string device_key) override {
    std::lock_guard lock(mu_);
    DropExpired();
    auto it = by_device_.find(device_key);
    if (it == by_device_.end()) co_return StoreResult<std::optional<StoredCode>>{};
    co_return StoreResult<std::optional<StoredCode>>{it->second.code, {}};
  }

  asio::awaitable<StoreResult<Decided>> Decide(std::string device_key, bool approve) override {
    std::lock_guard lock(mu_);
    DropExpired();
    auto it = by_device_.find(device_key);
    if (it == by_device_.end()) co_return StoreResult<Decided>{};
    StoredCode& code = it->second.code;
    // Only a pending code changes. A deny after an approve returns the approved code with changed
    // false, which lets the caller see that it lost.
    const bool changed = code.state == CodeState::kPending;
    if (changed) code.state = approve ? CodeState::kApproved : CodeState::kDenied;
    co_return StoreResult<Decided>{{code, changed}, {}};
  }

  asio::awaitable<StoreResult<Consumed>> Consume(std::string device_key) override {
    std::lock_guard lock(mu_);
    DropExpired();
    auto it = by_device_.find(device_key);
    if (it == by_device_.end()) co_return StoreResult<Consumed>{};
    // The copy is made before Erase destroys the entry. Pending and denied codes are returned too,
    // but stay in the table.
    Consumed out{it->second.code, it->second.code.state == CodeState::kApproved};
    if (out.consumed) Erase(it);
    co_return StoreResult<Consumed>{std::move(out), {}};
  }

  asio::awaitable<base::Error> Remove(std::string device_key) override {
    std::lock_guard lock(mu_);
    auto it = by_device_.find(device_key);
    // An approved code is left for its device to collect, and a missing one counts as success.
    if (it != by_device_.end() && it->second.code.state != CodeState::kApproved) Erase(it);
    co_return base::Error();
  }

 private:
  struct Entry {
    StoredCode code;
    Clock::time_point expires;
  };
  using Table = std::map<std::string, Entry>;

  void Erase(Table::iterator it) {
    by_user_.erase(it->second.code.user_code);
    // The set is searched by the exact pair that Create stored, so both halves are read from the
    // entry before by_device_ lets go of it last.
    by_expiry_.erase({it->second.expires, it->first});
    by_device_.erase(it);
  }

  void DropExpired() {
    const auto now = Clock::now();
    // The set is sorted by time, so the loop stops at the first code still alive. Erase removes
    // the set's front element, which is what moves the loop on.
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
      Erase(by_device_.find(by_expiry_.begin()->second));
    }
  }

  std::mutex mu_;
  Table by_device_;                                                // device key -> code
  std::map<std::string, std::string> by_user_;                     // user code -> device key
  // Pairing the time with the key keeps two codes that expire at the same instant apart.
  std::set<std::pair<Clock::time_point, std::string>> by_expiry_;  // (expiry, device key)
};

}  // namespace

std::shared_ptr<CodeStore> MakeMemoryStore() {
  return std::make_shared<MemoryStore>();
}

}  // namespace tunnel::pairing
