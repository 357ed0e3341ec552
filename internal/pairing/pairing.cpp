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

bool RandomBytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Consonants only: no vowels means no accidental words, and no I/O to confuse with 1/0.
// Rejection sampling keeps every letter equally likely.
std::string RandomUserCode() {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  constexpr unsigned kCount = sizeof kLetters - 1;
  constexpr unsigned kLimit = 256 - 256 % kCount;
  std::string out;
  while (out.size() < kUserCodeLength) {
    unsigned char raw[16];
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

}  // namespace

Pairing::Pairing(std::function<void(const std::string&)> on_token, Settings s)
    : on_token_(std::move(on_token)),
      settings_(std::move(s)),
      init_rate_(settings_.max_inits_per_window, settings_.init_window),
      forms_(settings_.max_forms, settings_.form_lifetime) {}

bool Pairing::Serves(std::string_view path) {
  return path == "/api/auth/device/init" || path == "/api/auth/device/poll" || path == "/device";
}

bool Pairing::Handle(const Request& req, const Arrival& arrival, Response* resp,
                     std::string_view* refusal) {
  std::string_view ignored;
  if (refusal == nullptr) refusal = &ignored;
  *refusal = {};
  std::lock_guard lock(mu_);
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool post = req.method() == http::verb::post;
  DropExpired();
  if (path == "/api/auth/device/init" || path == "/api/auth/device/poll") {
    if (!post) {
      *resp = Reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "use POST\n",
                    req.version());
      resp->set(http::field::allow, "POST");
    } else {
      *resp = path.back() == 't' ? Init(req, arrival, refusal) : Poll(req);
    }
  } else if (path == "/device") {
    if (!get && !post) {
      *resp = Reply(http::status::method_not_allowed, "text/plain; charset=utf-8",
                    "use GET or POST\n", req.version());
      resp->set(http::field::allow, "GET, POST");
    } else {
      *resp = Page(req, arrival, post, refusal);
    }
  } else {
    return false;
  }
  return true;
}

std::size_t Pairing::PendingCount() const {
  // Expired codes are dropped at the next request; until then they are not waiting either.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      by_device_.begin(), by_device_.end(),
      [&](const auto& c) { return c.second.expires > now && c.second.state != State::kDenied; }));
}

void Pairing::Release(const Code& code) {
  if (auto s = pending_by_source_.find(code.source);
      s != pending_by_source_.end() && --s->second == 0) {
    pending_by_source_.erase(s);
  }
  if (auto n = pending_by_network_.find(code.network);
      n != pending_by_network_.end() && --n->second == 0) {
    pending_by_network_.erase(n);
  }
}

void Pairing::Erase(CodeMap::iterator it) {
  by_user_.erase(it->second.user_code);
  // A denied code gave its slot back when it was denied.
  if (it->second.state != State::kDenied) Release(it->second);
  by_device_.erase(it);
}

bool Pairing::DropOldestOfHeaviest() {
  // A denied code only waits to tell its device so, which expiry tells it as well: it goes first.
  // Approved codes wait only for their device's next poll; they are never dropped.
  auto oldest_denied = by_device_.end();
  std::map<boost::asio::ip::address, std::size_t> unapproved;
  for (auto it = by_device_.begin(); it != by_device_.end(); ++it) {
    if (it->second.state == State::kPending) ++unapproved[it->second.network];
    if (it->second.state == State::kDenied &&
        (oldest_denied == by_device_.end() || it->second.serial < oldest_denied->second.serial)) {
      oldest_denied = it;
    }
  }
  if (oldest_denied != by_device_.end()) {
    Erase(oldest_denied);
    return true;
  }
  if (unapproved.empty()) return false;
  auto heaviest =
      std::max_element(unapproved.begin(), unapproved.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  auto oldest = by_device_.end();
  for (auto it = by_device_.begin(); it != by_device_.end(); ++it) {
    if (it->second.state != State::kPending || it->second.network != heaviest->first) continue;
    if (oldest == by_device_.end() || it->second.serial < oldest->second.serial) oldest = it;
  }
  Erase(oldest);
  return true;
}

void Pairing::DropExpired() {
  auto now = Clock::now();
  for (auto it = by_device_.begin(); it != by_device_.end();) {
    auto next = std::next(it);
    if (it->second.expires <= now) Erase(it);
    it = next;
  }
}

Pairing::Clock::duration Pairing::UntilSlotFrees(const boost::asio::ip::address& source,
                                                 bool network) const {
  auto soonest = Clock::time_point::max();
  for (const auto& [device, code] : by_device_) {
    if (code.state != State::kDenied && (network ? code.network : code.source) == source) {
      soonest = std::min(soonest, code.expires);
    }
  }
  return soonest == Clock::time_point::max() ? Clock::duration::zero() : soonest - Clock::now();
}

Pairing::Response Pairing::Init(const Request& req, const Arrival& arrival,
                                std::string_view* refusal) {
  const boost::asio::ip::address source = SourceOf(arrival.peer);
  if (auto wait = init_rate_.Take(source, Clock::now()); wait > Clock::duration::zero()) {
    *refusal = "pairing_rate";
    refusal_log_.Log("Refused a pairing request from " + base::SourceKey(source) +
                     ": too many in the last " + std::to_string(settings_.init_window.count()) +
                     " s");
    return TooMany(RetrySeconds(wait), "too many pairing requests", req.version());
  }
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
  json::object o;
  if (by_device_.size() >= settings_.max_pending) DropExpired();
  if (by_device_.size() >= settings_.max_pending && !DropOldestOfHeaviest()) {
    *refusal = "pairing_pending_total";
    o["error"] = "too_many_pending";
    return Json(http::status::service_unavailable, o, req.version());
  }
  std::string device = RandomHex(kDeviceCodeBytes);
  std::string user;
  do {
    user = RandomUserCode();
  } while (!user.empty() && by_user_.count(user) != 0);
  if (device.empty() || user.empty() || by_device_.count(device) != 0) {
    o["error"] = "server_error";
    return Json(http::status::internal_server_error, o, req.version());
  }
  const auto now = Clock::now();
  by_device_[device] = Code{user,
                            now + settings_.lifetime,
                            State::kPending,
                            source,
                            network,
                            next_serial_++,
                            arrival.peer,
                            now,
                            std::chrono::system_clock::now()};
  by_user_[user] = device;
  ++pending_by_source_[source];
  ++pending_by_network_[network];
  o["device_code"] = device;
  o["user_code"] = user;
  o["verification_uri"] =
      std::string(arrival.scheme) + "://" + SafeHost(req[http::field::host]) + "/device";
  o["interval"] = settings_.interval.count();
  o["expires_in"] = settings_.lifetime.count();
  return Json(http::status::ok, o, req.version());
}

Pairing::Response Pairing::Poll(const Request& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  const json::string* device = nullptr;
  if (!ec && v.is_object()) {
    if (auto* p = v.as_object().if_contains("device_code"); p && p->is_string()) {
      device = &p->get_string();
    }
  }
  json::object o;
  if (device == nullptr) {
    o["error"] = "invalid_request";
    return Json(http::status::bad_request, o, req.version());
  }
  // Expired, spent and never issued codes read alike: the agent stops polling at once instead
  // of asking about a dead code until its own deadline.
  auto it = by_device_.find(std::string(*device));
  if (it == by_device_.end()) {
    o["error"] = "expired_token";
    return Json(http::status::bad_request, o, req.version());
  }
  if (it->second.state == State::kDenied) {
    // Until the code expires, so that a device polling slowly still learns why.
    o["error"] = "access_denied";
    return Json(http::status::bad_request, o, req.version());
  }
  if (it->second.state == State::kPending) {
    o["status"] = "pending";
    o["error"] = "authorization_pending";
    return Json(http::status::bad_request, o, req.version());
  }
  // The token is made when it is handed out, so none exists that nobody received.
  std::string token = RandomHex(kTokenBytes);
  if (token.empty()) {
    o["error"] = "server_error";
    return Json(http::status::internal_server_error, o, req.version());
  }
  on_token_(token);
  o["status"] = "approved";
  o["token"] = token;
  // The codes are spent: a second poll with them learns nothing more.
  Erase(it);
  return Json(http::status::ok, o, req.version());
}

}  // namespace tunnel::pairing
