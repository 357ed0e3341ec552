/*
 * Keeps each pairing code in etcd as two keys: the device key holds the record as JSON, the user
 * key holds only the device key. Create writes both in one transaction under one lease, so they
 * also expire together. Every later change starts with Read, which brings the record with its
 * revision and lease, and commits only if that revision still stands; otherwise it reads again, up
 * to kTries times. A pending code is decided once, and an approved one is deleted by Consume or by
 * the end of its lease, not by Remove.
 */
#include "internal/pairing/etcd_store.hpp"

#include <boost/json.hpp>

namespace tunnel::pairing {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {
// A transaction loses only to a change made between its read and its write; a few tries settle
// any contest of people clicking and devices polling.
constexpr int kTries = 8;

const char* StateName(CodeState s) {
  switch (s) {
    case CodeState::kPending: return "pending";
    case CodeState::kApproved: return "approved";
    case CodeState::kDenied: return "denied";
  }
  return "pending";
}

// device_key is left out: it is part of the etcd key, and Decode is given it from there. The time
// is cut to whole milliseconds, so a decoded code may differ from the one given to Create in the
// finer digits.
std::string Encode(const StoredCode& code) {
  json::object o;
  o["user_code"] = code.user_code;
  o["state"] = StateName(code.state);
  o["peer"] = code.peer;
  o["asked_at_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(code.asked_at.time_since_epoch())
          .count();
  return json::serialize(o);
}

// A missing field, a wrong type or an unknown state gives nullopt, which Read reports as an error
// rather than as "no such code". A state added to StateName has to be added here too, or its
// records become unreadable. Other fields are ignored.
std::optional<StoredCode> Decode(const std::string& device_key, const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  const json::value* user = o.if_contains("user_code");
  const json::value* state = o.if_contains("state");
  const json::value* peer = o.if_contains("peer");
  const json::value* asked = o.if_contains("asked_at_ms");
  if (!user || !user->is_string() || !state || !state->is_string() || !peer || !peer->is_string() ||
      !asked || !asked->is_int64()) {
    return std::nullopt;
  }
  StoredCode code;
  code.device_key = device_key;
  code.user_code = user->get_string();
  if (state->get_string() == "approved") {
    code.state = CodeState::kApproved;
  } else if (state->get_string() == "denied") {
    code.state = CodeState::kDenied;
  } else if (state->get_string() != "pending") {
    return std::nullopt;
  }
  code.peer = peer->get_string();
  code.asked_at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(asked->get_int64())));
  return code;
}

class EtcdStore final : public CodeStore {
 public:
  EtcdStore(std::shared_ptr<etcd::Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}

  asio::awaitable<StoreResult<bool>> Create(StoredCode code,
                                            std::chrono::seconds lifetime) override {
    // The lease comes first because both puts name it; when it ends, etcd deletes the keys
    // attached to it.
    auto lease = co_await client_->Grant(lifetime);
    if (lease.err) co_return StoreResult<bool>{false, lease.err};
    const std::string device = DeviceKeyOf(code.device_key);
    const std::string user = UserKeyOf(code.user_code);
    // Both keys have to be absent, so neither a device key nor a user code in use is overwritten.
    // Such a clash comes back as false without an error, which tells it from a failed call.
    std::vector<etcd::Compare> absent;
    absent.push_back(etcd::Compare::Absent(device));
    absent.push_back(etcd::Compare::Absent(user));
    std::vector<etcd::Op> puts;
    puts.push_back(etcd::Op::Put(device, Encode(code), lease.value));
    puts.push_back(etcd::Op::Put(user, code.device_key, lease.value));
    auto txn = co_await client_->Txn(std::move(absent), std::move(puts));
    if (txn.err || !txn.value.succeeded) {
      // Nothing holds the lease: it goes now rather than at the end of its time.
      co_await client_->Revoke(lease.value);
      co_return StoreResult<bool>{false, txn.err};
    }
    co_return StoreResult<bool>{true, {}};
  }

  asio::awaitable<StoreResult<std::optional<StoredCode>>> FindByUser(
      std::string user_code) override {
    // This and FindByDevice are two separate reads: a code consumed between them gives an empty
    // result, not an error.
    auto user = co_await client_->Get(UserKeyOf(user_code));
    if (user.err) co_return StoreResult<std::optional<StoredCode>>{{}, user.err};
    if (user.value.empty()) co_return StoreResult<std::optional<StoredCode>>{};
    co_return co_await FindByDevice(user.value[0].value);
  }

  asio::awaitable<StoreResult<std::optional<StoredCode>>> FindByDevice(
      std::string device_key) override {
    auto read = co_await Read(device_key);
    co_return StoreResult<std::optional<StoredCode>>{std::move(read.value.code), read.err};
  }

  asio::awaitable<StoreResult<Decided>> Decide(std::string device_key, bool approve) override {
    for (int i = 0; i < kTries; ++i) {
      auto read = co_await Read(device_key);
      if (read.err) co_return StoreResult<Decided>{{}, read.err};
      std::optional<StoredCode>& code = read.value.code;
      // A missing or already decided code is returned as it is, with false. If two calls read a
      // pending code at revision 7, the first put moves the revision on; the second fails its
      // compare, reads again, finds the new state and ends here.
      if (!code || code->state != CodeState::kPending) {
        co_return StoreResult<Decided>{{std::move(code), false}, {}};
      }
      code->state = approve ? CodeState::kApproved : CodeState::kDenied;
      // The same lease again: a put without one would keep the code past its lifetime.
      const std::string key = DeviceKeyOf(device_key);
      auto txn = co_await client_->Txn(Unchanged(key, read.value.revision),
                                       One(etcd::Op::Put(key, Encode(*code), read.value.lease)));
      // An error ends the loop at once; only a lost compare is tried again.
      if (txn.err) co_return StoreResult<Decided>{{}, txn.err};
      if (txn.value.succeeded) co_return StoreResult<Decided>{{std::move(code), true}, {}};
    }
    co_return StoreResult<Decided>{{}, Contended()};
  }

  asio::awaitable<StoreResult<Consumed>> Consume(std::string device_key) override {
    for (int i = 0; i < kTries; ++i) {
      auto read = co_await Read(device_key);
      if (read.err) co_return StoreResult<Consumed>{{}, read.err};
      std::optional<StoredCode>& code = read.value.code;
      // Anything but an approved code stays in the store and is returned with false, so the caller
      // still learns its state.
      if (!code || code->state != CodeState::kApproved) {
        co_return StoreResult<Consumed>{{std::move(code), false}, {}};
      }
      const std::string key = DeviceKeyOf(device_key);
      // Of two calls that both read "approved", one deletes the keys; the other loses its compare,
      // finds nothing on the next read and returns an empty code with false.
      auto txn =
          co_await client_->Txn(Unchanged(key, read.value.revision), Deletes(key, code->user_code));
      if (txn.err) co_return StoreResult<Consumed>{{}, txn.err};
      if (txn.value.succeeded) {
        // The lease holds nothing now; a failure here only leaves it to run out.
        co_await client_->Revoke(read.value.lease);
        co_return StoreResult<Consumed>{{std::move(code), true}, {}};
      }
    }
    co_return StoreResult<Consumed>{{}, Contended()};
  }

  asio::awaitable<base::Error> Remove(std::string device_key) override {
    for (int i = 0; i < kTries; ++i) {
      auto read = co_await Read(device_key);
      if (read.err) co_return read.err;
      // A missing code counts as removed, and an approved one is left for Consume; neither is an
      // error. If the code is approved after this read, the transaction below loses and the next
      // round leaves it alone.
      if (!read.value.code || read.value.code->state == CodeState::kApproved)
        co_return base::Error();
      const std::string key = DeviceKeyOf(device_key);
      auto txn = co_await client_->Txn(Unchanged(key, read.value.revision),
                                       Deletes(key, read.value.code->user_code));
      if (txn.err) co_return txn.err;
      if (txn.value.succeeded) {
        co_await client_->Revoke(read.value.lease);
        co_return base::Error();
      }
    }
    co_return Contended();
  }

 private:
  // Without an error, an empty code means that the device key does not exist; revision and lease
  // then stay 0 and stand for nothing.
  struct Found {
    std::optional<StoredCode> code;
    std::int64_t revision = 0;  // the device key's mod revision
    std::int64_t lease = 0;
  };

  // device_key refers into the caller's coroutine frame, which lasts while the caller awaits the
  // result; an awaitable kept for later could outlive the string.
  asio::awaitable<StoreResult<Found>> Read(const std::string& device_key) {
    auto got = co_await client_->Get(DeviceKeyOf(device_key));
    if (got.err) co_return StoreResult<Found>{{}, got.err};
    if (got.value.empty()) co_return StoreResult<Found>{};
    const etcd::KeyValue& kv = got.value[0];
    std::optional<StoredCode> code = Decode(device_key, kv.value);
    if (!code) {
      co_return StoreResult<Found>{
          {}, base::Error("pairing: unreadable code in etcd at " + DeviceKeyOf(device_key))};
    }
    co_return StoreResult<Found>{{std::move(code), kv.mod_revision, kv.lease}, {}};
  }

  // The transactions' lists, made outside the co_await expressions: GCC 12 cannot keep a braced
  // list in a coroutine frame.
  static std::vector<etcd::Compare> Unchanged(const std::string& key, std::int64_t revision) {
    // Fails when the key was written after the read, and also when it was deleted, since etcd
    // gives an absent key mod revision 0.
    return {etcd::Compare::ModRevisionIs(key, revision)};
  }
  static std::vector<etcd::Op> One(etcd::Op op) { return {std::move(op)}; }
  // Both keys go in one transaction, so no user key is left pointing at a deleted device key.
  std::vector<etcd::Op> Deletes(const std::string& device, const std::string& user_code) const {
    return {etcd::Op::Delete(device), etcd::Op::Delete(UserKeyOf(user_code))};
  }

  static base::Error Contended() {
    return base::Error("pairing: the code kept changing while it was being decided");
  }

  // The prefix is used as given, with no separator added: "p/" and "abc" make "p/device/abc".
  std::string DeviceKeyOf(std::string_view device_key) const {
    return prefix_ + "device/" + std::string(device_key);
  }
  std::string UserKeyOf(std::string_view user_code) const {
    return prefix_ + "user/" + std::string(user_code);
  }

  std::shared_ptr<etcd::Client> client_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<CodeStore> MakeEtcdStore(std::shared_ptr<etcd::Client> client, std::string prefix) {
  return std::make_shared<EtcdStore>(std::move(client), std::move(prefix));
}

}  // namespace tunnel::pairing
