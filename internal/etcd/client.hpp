// A client of etcd's v3 API as it is served in JSON over HTTP/1.1 (keys and values in base64,
// 64-bit numbers as strings): leases, single-key and prefix reads, puts, deletes and
// transactions. It is what the server's cluster mode needs of the store, no more. Requests go
// over a few kept-alive connections; a request that fails on one endpoint is tried on the next.
// Every call may be made from any loop, concurrently.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace tunnel::etcd {

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

// One condition of a transaction: the key's field compared with a number or a value. A key that
// does not exist has version, create_revision and mod_revision 0.
struct Compare {
  enum class Target { kVersion, kCreateRevision, kModRevision, kValue, kLease };
  enum class Result { kEqual, kNotEqual, kGreater, kLess };
  std::string key;
  Target target = Target::kVersion;
  Result result = Result::kEqual;
  std::int64_t number = 0;  // for every target but kValue
  std::string value;        // for kValue

  static Compare Absent(std::string key) {
    return {std::move(key), Target::kVersion, Result::kEqual, 0, {}};
  }
  static Compare ValueIs(std::string key, std::string value) {
    return {std::move(key), Target::kValue, Result::kEqual, 0, std::move(value)};
  }
  static Compare ModRevisionIs(std::string key, std::int64_t revision) {
    return {std::move(key), Target::kModRevision, Result::kEqual, revision, {}};
  }
};

// One operation of a transaction.
struct Op {
  enum class Kind { kRange, kPut, kDelete };
  Kind kind = Kind::kRange;
  std::string key;
  std::string value;       // kPut
  std::int64_t lease = 0;  // kPut: 0 for none
  bool prefix = false;     // kRange, kDelete: every key that starts with key

  static Op Get(std::string key, bool prefix = false) {
    return {Kind::kRange, std::move(key), {}, 0, prefix};
  }
  static Op Put(std::string key, std::string value, std::int64_t lease = 0) {
    return {Kind::kPut, std::move(key), std::move(value), lease, false};
  }
  static Op Delete(std::string key, bool prefix = false) {
    return {Kind::kDelete, std::move(key), {}, 0, prefix};
  }
};

struct TxnResult {
  bool succeeded = false;
  // For each operation of the branch that ran, in order: the keys a kRange found (empty for
  // the other kinds).
  std::vector<std::vector<KeyValue>> ranges;
  std::int64_t revision = 0;  // the store's revision after the transaction
};

template <class T>
struct Result {
  T value{};
  base::Error err;
};

class Client {
 public:
  struct Options {
    // "http://host:port" each; at least one.
    std::vector<std::string> endpoints;
    // Bound on one request, connection included.
    std::chrono::milliseconds timeout{2000};
  };

  // Parses the endpoints; an error names the one that is not a usable http:// address.
  static Result<std::shared_ptr<Client>> Make(boost::asio::any_io_executor ex, Options options);

  virtual ~Client() = default;

  // A lease of ttl; its id.
  virtual boost::asio::awaitable<Result<std::int64_t>> Grant(std::chrono::seconds ttl) = 0;
  // Renews the lease once: the seconds it has left now, 0 when it no longer exists.
  virtual boost::asio::awaitable<Result<std::int64_t>> KeepAlive(std::int64_t lease) = 0;
  // Ends the lease and deletes its keys (a lease that is already gone is no error).
  virtual boost::asio::awaitable<base::Error> Revoke(std::int64_t lease) = 0;

  // The key, or every key under the prefix, in key order; min_mod_revision > 0 leaves out keys
  // last changed before it.
  virtual boost::asio::awaitable<Result<std::vector<KeyValue>>> Get(
      std::string key, bool prefix = false, std::int64_t min_mod_revision = 0) = 0;
  // The store's revision after the put.
  virtual boost::asio::awaitable<Result<std::int64_t>> Put(std::string key, std::string value,
                                                           std::int64_t lease = 0) = 0;
  // How many keys were deleted.
  virtual boost::asio::awaitable<Result<std::int64_t>> Delete(std::string key,
                                                              bool prefix = false) = 0;
  virtual boost::asio::awaitable<Result<TxnResult>> Txn(std::vector<Compare> compares,
                                                        std::vector<Op> success,
                                                        std::vector<Op> failure = {}) = 0;
};

}  // namespace tunnel::etcd
