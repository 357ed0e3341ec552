/*
 * Issues device codes, hands out tokens for approved ones and routes the pairing requests. A code
 * begins in Init, which reserves a slot in issued_ through Admit and then writes the code to the
 * store; the page decides it, and Poll consumes it and makes the token. The store holds the true
 * state, while issued_ and its two counters cover this node's own codes and exist to enforce
 * limits. Learn carries what the store said back into them. mu_ guards these tables, the form
 * values and the refusal log, and is released before any wait on the store.
 */
#include "internal/pairing/pairing.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/base/address.hpp"
#include "internal/pairing/response.hpp"

namespace tunnel::pairing {
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {
constexpr std::size_t kDeviceCodeBytes = 32;
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kUserCodeLength = 8;
// New user codes tried when the one drawn is taken; with 20^8 of them, more is a broken store.
constexpr int kUserCodeTries = 8;

// RAND_bytes returns 1 on success; after anything else the buffer must not be used.
bool RandomBytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Consonants only: no vowels means no accidental words, and no I/O to confuse with 1/0.
// Rejection sampling keeps every letter equally likely.
std::string RandomUserCode() {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  // Leaves out the string's closing null, giving 20 letters.
  constexpr unsigned kCount = sizeof kLetters - 1;
  // 256 % 20 is 16, so the limit is 240 and bytes from 240 up are thrown away. Kept, they would
  // give the first 16 letters 13 chances in 256 and the rest 12.
  constexpr unsigned kLimit = 256 - 256 % kCount;
  std::string out;
  // Sixteen bytes usually yield the eight letters in one round; if too many were rejected, another
  // round fills the gap.
  while (out.size() < kUserCodeLength) {
    unsigned char raw[16];
    // An empty result means that the random source failed. Init tests for it.
    if (!RandomBytes(raw, sizeof raw)) return "";
    for (unsigned char c : raw) {
      if (c < kLimit && out.size() < kUserCodeLength) out += kLetters[c % kCount];
    }
  }
  return out;
}

// The Host header as it may appear in the verification address: a name or address and a port.
// Anything else (it comes from the client) is not repeated back.
std::string SafeHost(std::string_view host) {
  // "[::1]:8080" passes, while "a/b" or an empty or overlong header turns into "localhost". A
  // slash or an @ could otherwise change where the address leads.
  bool ok =
      !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
      });
  return ok ? std::string(host) : "localhost";
}

Pairing::Response Json(http::status status, const json::object& o, unsigned version) {
  return Reply(status, "application/json", json::serialize(o), version);
}

// Whole seconds, at least one, for Retry-After.
std::string RetrySeconds(std::chrono::steady_clock::duration d) {
  // Rounded up, so that a client does not return too early: 1.2 s gives "2". Zero and negative
  // waits give "1".
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(std::max<decltype(s)>(s, 1));
}

Pairing::Response TooMany(const std::string& retry_after, const std::string& what, unsigned version,
                          const char* from = "this address") {
  Pairing::Response r =
      Reply(http::status::too_many_requests, "text/plain; charset=utf-8",
            what + " from " + from + "; try again in " + retry_after + " s\n", version);
  r.set(http::field::retry_after, retry_after);
  return r;
}

Pairing::Response ServerError(unsigned version) {
  json::object o;
  o["error"] = "server_error";
  return Json(http::status::internal_server_error, o, version);
}

}  // namespace

// Members are initialised in the order they are declared, so settings_ has to be declared before
// init_rate_ and forms_, which read it. Without a store the codes are kept in memory.
Pairing::Pairing(std::function<void(const std::string&)> on_token, Settings s,
                 std::shared_ptr<CodeStore> store)
    : store_(store ? std::move(store) : MakeMemoryStore()),
      on_token_(std::move(on_token)),
      settings_(std::move(s)),
      init_rate_(settings_.max_inits_per_window, settings_.init_window),
      forms_(settings_.max_forms, settings_.form_lifetime) {}

// Has to name the same paths as Handle, which returns false for others.
bool Pairing::Serves(std::string_view path) {
  return path == "/api/auth/device/init" || path == "/api/auth/device/poll" || path == "/device";
}

// Answers one request. False means that the path is not a pairing path and *resp was left alone.
// On true, *refusal is empty unless a check turned the request away.
boost::asio::awaitable<bool> Pairing::Handle(const Request& req, const Arrival& arrival,
                                             Response* resp, std::string_view* refusal) {
  std::string_view ignored;
  // With a local to point at, the methods below can write the label without testing for null.
  if (refusal == nullptr) refusal = &ignored;
  *refusal = {};
  std::string_view target(req.target().data(), req.target().size());
  // Without a '?' find returns npos, and substr then takes the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool post = req.method() == http::verb::post;
  {
    // Expiry runs on requests and not on a timer. The block frees the lock before the awaits
    // below.
    std::lock_guard lock(mu_);
    DropExpired();
  }
  // Of these two paths init alone ends in 't', which is how they are told apart below.
  if (path == "/api/auth/device/init" || path == "/api/auth/device/poll") {
    if (!post) {
      *resp = Reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "use POST\n",
                    req.version());
      resp->set(http::field::allow, "POST");
    } else if (path.back() == 't') {
      *resp = co_await Init(req, arrival, refusal);
    } else {
      *resp = co_await Poll(req);
    }
  } else if (path == "/device") {
    if (!get && !post) {
      *resp = Reply(http::status::method_not_allowed, "text/plain; charset=utf-8",
                    "use GET or POST\n", req.version());
      resp->set(http::field::allow, "GET, POST");
    } else {
      *resp = co_await Page(req, arrival, post, refusal);
    }
  } else {
    co_return false;
  }
  co_return true;
}

std::size_t Pairing::PendingCount() const {
  // Expired codes are dropped at the next request; until then they are not waiting either.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Approved codes count until their device collects the token; denied ones do not.
  return static_cast<std::size_t>(std::count_if(issued_.begin(), issued_.end(), [&](const auto& c) {
    return c.second.expires > now && c.second.state != State::kDenied;
  }));
}

// Gives back the slot a code holds at its source and its network. It must run once per code, at
// its denial or its removal, or the counts go wrong. Entries that reach zero are erased, so the
// maps do not grow with past clients.
void Pairing::Release(const Issued& code) {
  if (auto s = pending_by_source_.find(code.source);
      s != pending_by_source_.end() && --s->second == 0) {
    pending_by_source_.erase(s);
  }
  if (auto n = pending_by_network_.find(code.network);
      n != pending_by_network_.end() && --n->second == 0) {
    pending_by_network_.erase(n);
  }
}

void Pairing::Erase(IssuedMap::iterator it) {
  // A denied code gave its slot back when it was denied.
  if (it->second.state != State::kDenied) Release(it->second);
  issued_.erase(it);
}

// For callers that do not hold mu_. Admit runs under the lock and writes to refusal_log_ directly.
void Pairing::LogRefusal(const std::string& line) {
  std::lock_guard lock(mu_);
  refusal_log_.Log(line);
}

// Brings this node's entry in line with the store; no state means that the code is gone. A key
// issued by another node is not found and is ignored.
void Pairing::Learn(const std::string& key, std::optional<State> state) {
  std::lock_guard lock(mu_);
  auto it = issued_.find(key);
  if (it == issued_.end()) return;
  if (!state) {
    Erase(it);
  } else if (it->second.state != *state) {
    // The slot is freed at the change to denied. Learning the same state again does nothing, and
    // Erase later skips denied codes, so it is not freed twice.
    if (*state == State::kDenied) Release(it->second);
    it->second.state = *state;
  }
}

// Makes room for one code and puts its key in *evicted, so that Init can remove it from the store
// as well. Call with mu_ held. With 5 pending codes from one network and 2 from another, the
// oldest of the 5 goes, so a network that floods the table displaces its own codes first.
bool Pairing::DropOldestOfHeaviest(std::string* evicted) {
  // A denied code only waits to tell its device so, which expiry tells it as well: it goes first.
  // Approved codes wait only for their device's next poll; they are never dropped.
  auto oldest_denied = issued_.end();
  std::map<boost::asio::ip::address, std::size_t> unapproved;
  for (auto it = issued_.begin(); it != issued_.end(); ++it) {
    if (it->second.state == State::kPending) ++unapproved[it->second.network];
    if (it->second.state == State::kDenied &&
        (oldest_denied == issued_.end() || it->second.serial < oldest_denied->second.serial)) {
      oldest_denied = it;
    }
  }
  if (oldest_denied != issued_.end()) {
    *evicted = oldest_denied->first;
    Erase(oldest_denied);
    return true;
  }
  // Just approved codes are left, or none: the caller has to refuse the new one.
  if (unapproved.empty()) return false;
  // On a tie max_element takes the first, which is the lowest address in the map's order.
  auto heaviest =
      std::max_element(unapproved.begin(), unapproved.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  // The second pass is sure to find a code, since the heaviest network was counted from at least
  // one pending entry.
  auto oldest = issued_.end();
  for (auto it = issued_.begin(); it != issued_.end(); ++it) {
    if (it->second.state != State::kPending || it->second.network != heaviest->first) continue;
    if (oldest == issued_.end() || it->second.serial < oldest->second.serial) oldest = it;
  }
  *evicted = oldest->first;
  // The key was copied out first, because erasing the entry destroys it.
  Erase(oldest);
  return true;
}

// Call with mu_ held. Codes go through Erase so that their slots are given back too.
void Pairing::DropExpired() {
  auto now = Clock::now();
  for (auto it = issued_.begin(); it != issued_.end();) {
    // Taken before Erase invalidates it; erasing from a map leaves other iterators valid.
    auto next = std::next(it);
    if (it->second.expires <= now) Erase(it);
    it = next;
  }
}

// The longest a refused client must wait for a slot: until the earliest expiry among the codes
// that hold one. With network set, source is a network address and is compared as such. A denial
// or a collected token may free a slot sooner.
Pairing::Clock::duration Pairing::UntilSlotFrees(const boost::asio::ip::address& source,
                                                 bool network) const {
  auto soonest = Clock::time_point::max();
  for (const auto& [device, code] : issued_) {
    if (code.state != State::kDenied && (network ? code.network : code.source) == source) {
      soonest = std::min(soonest, code.expires);
    }
  }
  // With no code found the wait is zero, which RetrySeconds turns into one second.
  return soonest == Clock::time_point::max() ? Clock::duration::zero() : soonest - Clock::now();
}

// Applies the limits in turn: request rate, codes per source, codes per network, then the total.
// Nothing returned means that the code was admitted and its slot taken; otherwise the response is
// the refusal. Call with mu_ held, so that two requests cannot both take the last slot.
std::optional<Pairing::Response> Pairing::Admit(const Request& req, const Arrival& arrival,
                                                const std::string& key, std::string* evicted,
                                                std::string_view* refusal) {
  const boost::asio::ip::address source = SourceOf(arrival.peer);
  if (auto wait = init_rate_.Take(source, Clock::now()); wait > Clock::duration::zero()) {
    *refusal = "pairing_rate";
    refusal_log_.Log("Refused a pairing request from " + base::SourceKey(source) +
                     ": too many in the last " + std::to_string(settings_.init_window.count()) +
                     " s");
    return TooMany(RetrySeconds(wait), "too many pairing requests", req.version());
  }
  // Zero switches this limit off, and the network's below likewise.
  if (settings_.max_pending_per_source != 0) {
    auto it = pending_by_source_.find(source);
    if (it != pending_by_source_.end() && it->second >= settings_.max_pending_per_source) {
      *refusal = "pairing_pending";
      refusal_log_.Log("Refused a pairing request from " + base::SourceKey(source) + ": " +
                       std::to_string(it->second) + " of its codes are waiting for approval");
      return TooMany(RetrySeconds(UntilSlotFrees(source, false)),
                     "too many codes waiting for approval", req.version());
    }
  }
  const boost::asio::ip::address network = NetworkOf(arrival.peer);
  if (settings_.max_pending_per_network != 0) {
    auto it = pending_by_network_.find(network);
    if (it != pending_by_network_.end() && it->second >= settings_.max_pending_per_network) {
      *refusal = "pairing_pending_network";
      refusal_log_.Log("Refused a pairing request from " + base::SourceKey(source) + ": " +
                       std::to_string(it->second) +
                       " codes of its network are waiting for approval");
      return TooMany(RetrySeconds(UntilSlotFrees(network, true)),
                     "too many codes waiting for approval", req.version(), "this network");
    }
  }
  // Expired codes are cleared first, so a live one is not pushed out while a dead one takes up
  // room.
  if (issued_.size() >= settings_.max_pending) DropExpired();
  if (issued_.size() >= settings_.max_pending && !DropOldestOfHeaviest(evicted)) {
    *refusal = "pairing_pending_total";
    json::object o;
    o["error"] = "too_many_pending";
    return Json(http::status::service_unavailable, o, req.version());
  }
  // Overwriting an entry would lose track of the slot it holds, so a key already present is
  // refused before the counts rise.
  if (issued_.count(key) != 0) return ServerError(req.version());
  issued_[key] =
      Issued{Clock::now() + settings_.lifetime, State::kPending, source, network, next_serial_++};
  // Matched by the decrements in Release, which finds the counters by the source and network saved
  // in the entry.
  ++pending_by_source_[source];
  ++pending_by_network_[network];
  return std::nullopt;
}

// Reserves a slot, clears any evicted code from the store, stores the new code and answers with
// it. The slot comes first, so that requests waiting on the store already count towards the
// limits.
boost::asio::awaitable<Pairing::Response> Pairing::Init(const Request& req, const Arrival& arrival,
                                                        std::string_view* refusal) {
  const std::string device = RandomHex(kDeviceCodeBytes);
  const std::string key = DeviceKey(device);
  std::string evicted;
  {
    std::lock_guard lock(mu_);
    std::optional<Response> refused = Admit(req, arrival, key, &evicted, refusal);
    if (refused) co_return std::move(*refused);
  }
  if (!evicted.empty()) {
    // A failure here is only logged, and the new code goes ahead.
    if (base::Error err = co_await store_->Remove(evicted)) {
      base::Log("Pairing: could not drop a code to make room: " + err.Message());
    }
  }
  StoredCode code;
  code.device_key = key;
  code.peer = arrival.peer.to_string();
  code.asked_at = std::chrono::system_clock::now();
  bool created = false;
  // Create answers false without an error when a code is taken, and the loop then draws another
  // user code for the same device. A failed random source or a store error ends it at once.
  for (int i = 0; !device.empty() && !created && i < kUserCodeTries; ++i) {
    code.user_code = RandomUserCode();
    if (code.user_code.empty()) break;
    auto [ok, err] = co_await store_->Create(code, settings_.lifetime);
    if (err) {
      base::Log("Pairing: could not store a new code: " + err.Message());
      break;
    }
    created = ok;
  }
  if (!created) {
    // Gives back the slot that Admit reserved, as no device will ever poll for this code.
    Learn(key, std::nullopt);
    co_return ServerError(req.version());
  }
  json::object o;
  // The device gets the code itself; the store and issued_ know just its hash.
  o["device_code"] = device;
  o["user_code"] = code.user_code;
  o["verification_uri"] =
      std::string(arrival.scheme) + "://" + SafeHost(req[http::field::host]) + "/device";
  o["interval"] = settings_.interval.count();
  o["expires_in"] = settings_.lifetime.count();
  co_return Json(http::status::ok, o, req.version());
}

// Answers a device's poll. Until approval it gets an error that names the state; the first poll
// after approval gets the token.
boost::asio::awaitable<Pairing::Response> Pairing::Poll(const Request& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  // Points into v, so v has to outlive its use. It stays null for bad JSON, a body that is no
  // object, or a device_code that is no string.
  const json::string* device = nullptr;
  if (!ec && v.is_object()) {
    if (auto* p = v.as_object().if_contains("device_code"); p && p->is_string()) {
      device = &p->get_string();
    }
  }
  json::object o;
  if (device == nullptr) {
    o["error"] = "invalid_request";
    co_return Json(http::status::bad_request, o, req.version());
  }
  // The token is made by the node whose poll consumes the approval, and never leaves it but to
  // its device: it is made first, so that the approval is never spent without one to hand out.
  std::string token = RandomHex(kTokenBytes);
  if (token.empty()) co_return ServerError(req.version());
  const std::string key = DeviceKey(*device);
  // Looking up and spending are one step in the store, so of two polls at the same moment just one
  // can receive a token.
  auto [found, err] = co_await store_->Consume(key);
  if (err) {
    base::Log("Pairing: could not look up a polled code: " + err.Message());
    co_return ServerError(req.version());
  }
  // Expired, spent and never issued codes read alike: the agent stops polling at once instead
  // of asking about a dead code until its own deadline.
  if (!found.code || (found.code->state == State::kApproved && !found.consumed)) {
    Learn(key, std::nullopt);
    o["error"] = "expired_token";
    co_return Json(http::status::bad_request, o, req.version());
  }
  if (found.code->state == State::kDenied) {
    // The denial may have been made on another node; learning it here frees the slot before the
    // code expires.
    Learn(key, State::kDenied);
    // Until the code expires, so that a device polling slowly still learns why.
    o["error"] = "access_denied";
    co_return Json(http::status::bad_request, o, req.version());
  }
  if (found.code->state == State::kPending) {
    o["status"] = "pending";
    o["error"] = "authorization_pending";
    co_return Json(http::status::bad_request, o, req.version());
  }
  // The codes are spent: a second poll with them learns nothing more.
  Learn(key, std::nullopt);
  // Called before the reply is built, so the device cannot hold a token that on_token_ has not
  // been given.
  on_token_(token);
  // This callback is optional; it also gets the key, which links the token to the approved device.
  if (on_paired_) on_paired_(key, token);
  o["status"] = "approved";
  o["token"] = token;
  co_return Json(http::status::ok, o, req.version());
}

}  // namespace tunnel::pairing
