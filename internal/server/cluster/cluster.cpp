#include "internal/server/cluster/cluster.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "internal/base/async/rethrow.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {
// A revocation is announced for this long: every node polls far more often.
constexpr auto kRevokedFor = std::chrono::minutes(10);
// How often a node looks for tokens issued and revoked elsewhere, and for the other nodes.
constexpr auto kPollEvery = std::chrono::seconds(1);
// Releases of subdomains share a reservation lease granted within this long of each other: a
// thousand agents leaving at once cost one grant, and each keeps its hold at most this much
// less than the reserve period.
constexpr auto kShareReservationLease = std::chrono::seconds(1);
// A token's last use is written to the store at most this often.
constexpr auto kLastUseGrain = std::chrono::minutes(10);

std::int64_t UnixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t Number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// The object in a value the store holds; empty for anything else (a damaged value counts as
// absent fields rather than stopping the node).
json::object ObjectOf(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

// The values the store holds, made outside the coroutines (GCC 12 cannot compile braced lists
// of string literals inside one).
std::string NodeValue(const std::string& peer) {
  return json::serialize(json::object{{"peer", peer}});
}
std::string OwnerValue(const std::string& node, const std::string& peer,
                       const std::string& digest) {
  return json::serialize(json::object{{"node", node}, {"peer", peer}, {"digest", digest}});
}
std::string HoldValue(const std::string& digest, std::int64_t until) {
  return json::serialize(json::object{{"digest", digest}, {"until", until}});
}
// device: the key (digest) of the device code the token was handed out for, so that the node
// where a person approved that device learns which token it got.
std::string TokenValue(const IssuedToken& token, const std::string& device = "") {
  json::object o{{"issued", UnixSeconds(token.issued)},
                 {"last_used", UnixSeconds(token.last_used)},
                 {"subdomain", token.subdomain}};
  if (!device.empty()) o["device"] = device;
  return json::serialize(o);
}
std::string DeviceOf(std::string_view value) {
  return Text(ObjectOf(value), "device");
}
IssuedToken TokenOf(std::string digest, std::string_view value) {
  const json::object o = ObjectOf(value);
  return IssuedToken{
      std::move(digest), WallClock::time_point(std::chrono::seconds(Number(o, "issued"))),
      WallClock::time_point(std::chrono::seconds(Number(o, "last_used"))), Text(o, "subdomain")};
}

etcd::Compare LeaseIs(std::string key, std::int64_t lease) {
  return {std::move(key), etcd::Compare::Target::kLease, etcd::Compare::Result::kEqual, lease, {}};
}

// A vector of the arguments, for the same reason.
template <class T, class... More>
std::vector<T> List(T first, More... more) {
  std::vector<T> out;
  out.reserve(1 + sizeof...(more));
  out.push_back(std::move(first));
  (out.push_back(std::move(more)), ...);
  return out;
}

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}
}  // namespace

Cluster::Cluster(asio::any_io_executor ex, ClusterSettings settings,
                 SubdomainClaims::Clock::duration reserve, std::shared_ptr<etcd::Client> store,
                 Hooks hooks)
    : ex_(std::move(ex)),
      settings_(std::move(settings)),
      reserve_(reserve),
      store_(std::move(store)),
      hooks_(std::move(hooks)) {}

std::string Cluster::Key(std::string_view kind, std::string_view name) const {
  return settings_.prefix + std::string(kind) + "/" + std::string(name);
}

Cluster::Verdict Cluster::Unavailable() const {
  return {503, "cluster_unavailable",
          "this node cannot reach the cluster's store now: try again shortly\n"};
}

bool Cluster::Serving() const {
  std::lock_guard lock(mu_);
  return serving_;
}

bool Cluster::IsPeer(const asio::ip::address& address) const {
  std::lock_guard lock(mu_);
  return peers_.count(address) != 0;
}

asio::awaitable<bool> Cluster::IsPeerNow(asio::ip::address address) {
  {
    std::lock_guard lock(mu_);
    if (peers_.count(address) != 0) co_return true;
    // A node that joined since the last poll: looked up at once, but no more than once a
    // second, whoever knocks.
    const auto now = Clock::now();
    if (now - peers_read_ < std::chrono::seconds(1)) co_return false;
    peers_read_ = now;
  }
  co_await ReadPeers();
  co_return IsPeer(address);
}

asio::awaitable<void> Cluster::ReadPeers() {
  auto nodes = co_await store_->Get(settings_.prefix + "nodes/", true);
  if (nodes.err) co_return;
  std::set<asio::ip::address> peers;
  for (const auto& kv : nodes.value) {
    std::string peer = Text(ObjectOf(kv.value), "peer");
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = peer.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) peers.insert(address);
  }
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
}

void Cluster::Start() {
  asio::co_spawn(ex_, Run(), base::RethrowBug);
}

asio::awaitable<base::Error> Cluster::JoinOnce() {
  const auto ttl = settings_.lease;
  auto lease = co_await store_->Grant(ttl);
  if (lease.err) co_return lease.err;
  const auto hold_ttl =
      std::chrono::ceil<std::chrono::seconds>(reserve_) + ttl + std::chrono::seconds(1);
  auto hold = co_await store_->Grant(hold_ttl);
  if (hold.err) co_return hold.err;
  // One node of a name at a time: a second one would take the first one's subdomains for its
  // own. A node restarted at once waits for its previous life's lease to run out.
  auto put =
      co_await store_->Txn(List(etcd::Compare::Absent(Key("nodes", settings_.node))),
                           List(etcd::Op::Put(Key("nodes", settings_.node),
                                              NodeValue(settings_.peer_address), lease.value)));
  if (put.err) co_return put.err;
  if (!put.value.succeeded) {
    (void)co_await store_->Revoke(lease.value);
    (void)co_await store_->Revoke(hold.value);
    co_return base::Error("another node named " + base::Quote(settings_.node) +
                          " holds a lease in the store (a node restarted at once waits for "
                          "its previous lease to run out)");
  }
  std::lock_guard lock(mu_);
  lease_ = lease.value;
  hold_lease_ = hold.value;
  serving_ = true;
  co_return base::Error();
}

void Cluster::Fence(std::string_view why) {
  {
    std::lock_guard lock(mu_);
    if (!serving_) return;
    serving_ = false;
  }
  base::Log("Cluster: this node can no longer prove which subdomains it holds (" +
            std::string(why) + "): disconnecting its agents");
  if (hooks_.fenced) hooks_.fenced(why);
}

asio::awaitable<void> Cluster::Run() {
  auto self = shared_from_this();
  const auto ttl = settings_.lease;
  // Renewed three times per lease; stops serving this long before a lease not renewed runs
  // out, so that the agents are gone before another node can claim their subdomains.
  const auto every = std::max<Clock::duration>(ttl / 3, std::chrono::milliseconds(300));
  const auto margin = std::max<Clock::duration>(ttl / 5, std::chrono::seconds(1));
  Clock::time_point proven_until{};
  Clock::time_point next_renewal{};
  bool said_waiting = false;
  // The watch: fences the node once its proof runs out, however long a renewal takes.
  auto watch_until = std::make_shared<Clock::time_point>(Clock::time_point::max());
  asio::co_spawn(
      ex_,
      [self, watch_until]() -> asio::awaitable<void> {
        for (;;) {
          {
            std::lock_guard lock(self->mu_);
            if (self->leaving_) co_return;
          }
          if (Clock::now() >= *watch_until) {
            *watch_until = Clock::time_point::max();
            self->Fence("its lease could not be renewed in time");
          }
          co_await Sleep(std::chrono::milliseconds(100));
        }
      },
      base::RethrowBug);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (leaving_) co_return;
    }
    if (!Serving()) {
      std::int64_t old = 0;
      {
        std::lock_guard lock(mu_);
        old = lease_;
        lease_ = 0;
      }
      // What the node owned under its previous lease is no one's from now on.
      if (old != 0) (void)co_await store_->Revoke(old);
      const auto started = Clock::now();
      base::Error err = co_await JoinOnce();
      if (err) {
        if (!said_waiting) {
          base::Log("Cluster: cannot join yet: " + err.Message() + " (trying again each second)");
          said_waiting = true;
        }
        co_await Sleep(std::chrono::seconds(1));
        continue;
      }
      said_waiting = false;
      proven_until = started + ttl;
      next_renewal = Clock::now() + every;
      *watch_until = proven_until - margin;
      base::Log("Cluster: node " + base::Quote(settings_.node) + " joined, peers reach it at " +
                settings_.peer_address);
    }
    co_await Poll();
    co_await Sleep(std::clamp<Clock::duration>(next_renewal - Clock::now(), Clock::duration::zero(),
                                               kPollEvery));
    std::int64_t lease = 0, hold = 0;
    {
      std::lock_guard lock(mu_);
      if (leaving_) co_return;
      lease = lease_;
      hold = hold_lease_;
    }
    if (Clock::now() < next_renewal) continue;
    next_renewal = Clock::now() + every;
    const auto sent = Clock::now();
    auto renewed = co_await store_->KeepAlive(lease);
    if (!renewed.err && renewed.value > 0) {
      (void)co_await store_->KeepAlive(hold);
      proven_until = sent + std::chrono::seconds(renewed.value);
      *watch_until = proven_until - margin;
    } else if (!renewed.err) {
      *watch_until = Clock::time_point::max();
      Fence("its lease ran out in the store");
    }
    // An error: the watch fences the node if no renewal gets through in time.
  }
}

asio::awaitable<void> Cluster::Poll() {
  std::int64_t tokens_from = 0, revoked_from = 0;
  {
    std::lock_guard lock(mu_);
    tokens_from = tokens_seen_ + 1;
    revoked_from = revoked_seen_ + 1;
  }
  auto tokens = co_await store_->Get(settings_.prefix + "tokens/", true, tokens_from);
  if (!tokens.err) {
    std::int64_t seen = tokens_from - 1;
    for (const auto& kv : tokens.value) {
      seen = std::max(seen, kv.mod_revision);
      auto digest = DigestFromHex(std::string_view(kv.key).substr(Key("tokens", "").size()));
      if (!digest) continue;
      if (hooks_.issued) hooks_.issued(TokenOf(*digest, kv.value));
      if (const std::string device = DeviceOf(kv.value); hooks_.paired && !device.empty()) {
        hooks_.paired(device, *digest);
      }
    }
    std::lock_guard lock(mu_);
    tokens_seen_ = seen;
  }
  auto revoked = co_await store_->Get(settings_.prefix + "revoked/", true, revoked_from);
  if (!revoked.err) {
    std::int64_t seen = revoked_from - 1;
    for (const auto& kv : revoked.value) {
      seen = std::max(seen, kv.mod_revision);
      auto digest = DigestFromHex(std::string_view(kv.key).substr(Key("revoked", "").size()));
      if (digest && hooks_.revoked) hooks_.revoked(*digest);
    }
    std::lock_guard lock(mu_);
    revoked_seen_ = seen;
  }
  co_await ReadPeers();
}

asio::awaitable<Cluster::Verdict> Cluster::Claim(const Agent& agent) {
  std::int64_t lease = 0, hold_lease = 0;
  {
    std::lock_guard lock(mu_);
    if (!serving_) co_return Unavailable();
    lease = lease_;
    hold_lease = hold_lease_;
  }
  const std::string owner_key = Key("owner", agent.subdomain);
  const std::string hold_key = Key("hold", agent.subdomain);
  const std::string quoted = base::Quote(agent.subdomain);
  const std::string digest = DigestToHex(agent.token_digest);
  const std::string owner = OwnerValue(settings_.node, settings_.peer_address, digest);
  const std::string held = HoldValue(digest, 0);
  // Twice at most: a hold that changed between the look and the transaction is looked at again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Both keys as of one revision: a subdomain served says so before the hold of its token.
    auto look = co_await store_->Txn({}, List(etcd::Op::Get(owner_key), etcd::Op::Get(hold_key)));
    if (look.err || look.value.ranges.size() != 2) co_return Unavailable();
    if (!look.value.ranges[0].empty()) {
      co_return Verdict{409, "subdomain_served", "subdomain " + quoted + " is already served\n"};
    }
    const std::vector<etcd::KeyValue>& hold = look.value.ranges[1];
    std::int64_t hold_revision = 0;
    if (!hold.empty()) {
      const json::object h = ObjectOf(hold.front().value);
      if (Text(h, "digest") != digest) {
        const std::int64_t until = Number(h, "until");
        const std::int64_t left = until - UnixSeconds(WallClock::now());
        co_return Verdict{
            409, "subdomain_reserved",
            "subdomain " + quoted + " is reserved for the agent that just left it" +
                (until > 0 && left > 0 ? ", for " + std::to_string(left) + " more seconds\n"
                                       : "\n")};
      }
      hold_revision = hold.front().mod_revision;
    }
    auto txn = co_await store_->Txn(
        List(etcd::Compare::Absent(owner_key),
             etcd::Compare::ModRevisionIs(hold_key, hold_revision)),
        List(etcd::Op::Put(owner_key, owner, lease), etcd::Op::Put(hold_key, held, hold_lease)),
        List(etcd::Op::Get(owner_key)));
    if (txn.err) co_return Unavailable();
    if (txn.value.succeeded) {
      // A fence between the look at serving_ and the transaction: the claim stands under a
      // lease no longer renewed, and the agent must not serve on it.
      if (!Serving()) co_return Unavailable();
      co_return Verdict{};
    }
    if (!txn.value.ranges.empty() && !txn.value.ranges.front().empty()) {
      co_return Verdict{409, "subdomain_served", "subdomain " + quoted + " is already served\n"};
    }
  }
  co_return Verdict{409, "subdomain_served", "subdomain " + quoted + " is already served\n"};
}

asio::awaitable<void> Cluster::Release(const Agent& agent) {
  std::int64_t lease = 0;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
    ++releases_;
  }
  const std::string owner_key = Key("owner", agent.subdomain);
  const std::string hold_key = Key("hold", agent.subdomain);
  const std::string digest = DigestToHex(agent.token_digest);
  etcd::Op hold_op = etcd::Op::Delete(hold_key);
  bool ok = lease != 0;
  if (ok && reserve_ > SubdomainClaims::Clock::duration::zero()) {
    std::int64_t reservation = 0;
    {
      std::lock_guard lock(mu_);
      if (Clock::now() - reservation_granted_ < kShareReservationLease) {
        reservation = reservation_lease_;
      }
    }
    if (reservation == 0) {
      const auto granted = Clock::now();
      auto grant = co_await store_->Grant(std::chrono::ceil<std::chrono::seconds>(reserve_));
      ok = !grant.err;
      reservation = grant.value;
      std::lock_guard lock(mu_);
      reservation_lease_ = reservation;
      reservation_granted_ = granted;
    }
    const std::int64_t until = UnixSeconds(WallClock::now() + reserve_);
    hold_op = etcd::Op::Put(hold_key, HoldValue(digest, until), reservation);
  }
  if (ok) {
    // Only what this node still owns under its current lease: after a fence the owner key is
    // gone with the lease, and the hold runs out with the lease it was under.
    auto txn = co_await store_->Txn(List(LeaseIs(owner_key, lease)),
                                    List(etcd::Op::Delete(owner_key), hold_op));
    // A fenced node's releases fail by the thousand, and need not succeed: say nothing then.
    if (txn.err && Serving()) {
      base::Log("Cluster: could not release subdomain " + base::Quote(agent.subdomain) + ": " +
                txn.err.Message());
    }
  }
  {
    std::lock_guard lock(mu_);
    --releases_;
  }
  released_.Wake();
}

asio::awaitable<void> Cluster::Leave() {
  auto self = shared_from_this();
  (void)co_await released_.WaitUntil(
      [this] {
        std::lock_guard lock(mu_);
        return releases_ == 0;
      },
      Clock::now() + std::chrono::seconds(3));
  std::int64_t lease = 0;
  {
    std::lock_guard lock(mu_);
    leaving_ = true;
    serving_ = false;
    lease = lease_;
    lease_ = 0;
  }
  if (lease != 0) (void)co_await store_->Revoke(lease);
}

void Cluster::Stop() {
  std::lock_guard lock(mu_);
  leaving_ = true;
  serving_ = false;
}

asio::awaitable<std::string> Cluster::OwnerPeer(std::string subdomain) {
  auto got = co_await store_->Get(Key("owner", subdomain));
  if (got.err || got.value.empty()) co_return "";
  const json::object o = ObjectOf(got.value.front().value);
  if (Text(o, "node") == settings_.node) co_return "";
  co_return Text(o, "peer");
}

asio::awaitable<Cluster::Owner> Cluster::OwnerOf(std::string subdomain) {
  Owner owner;
  auto got = co_await store_->Get(Key("owner", subdomain));
  if (got.err || got.value.empty()) co_return owner;
  const json::object o = ObjectOf(got.value.front().value);
  if (Text(o, "node") == settings_.node) co_return owner;
  owner.peer = Text(o, "peer");
  owner.digest = DigestFromHex(Text(o, "digest")).value_or("");
  co_return owner;
}

asio::awaitable<std::vector<std::string>> Cluster::ServedElsewhereWith(std::string digest) {
  std::vector<std::string> out;
  const std::string prefix = settings_.prefix + "owner/";
  auto got = co_await store_->Get(prefix, true);
  if (got.err) co_return out;
  const std::string hex = DigestToHex(digest);
  for (const auto& kv : got.value) {
    const json::object o = ObjectOf(kv.value);
    if (Text(o, "digest") == hex && Text(o, "node") != settings_.node &&
        kv.key.size() > prefix.size()) {
      out.push_back(kv.key.substr(prefix.size()));
    }
  }
  co_return out;
}

asio::awaitable<bool> Cluster::LookUpToken(std::string digest) {
  auto got = co_await store_->Get(Key("tokens", DigestToHex(digest)));
  if (got.err || got.value.empty()) co_return false;
  if (hooks_.issued) hooks_.issued(TokenOf(digest, got.value.front().value));
  co_return true;
}

void Cluster::TokenIssued(const IssuedToken& token, const std::string& device) {
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), key = Key("tokens", DigestToHex(token.digest)),
       value = TokenValue(token, device)]() -> asio::awaitable<void> {
        // Tried until it is in: a paired device must be able to connect to any node.
        for (int attempt = 0; attempt < 30; ++attempt) {
          auto put = co_await self->store_->Put(key, value);
          if (!put.err) co_return;
          co_await Sleep(std::chrono::seconds(1));
        }
        base::Log("Cluster: could not publish an issued token: other nodes do not know it");
      },
      base::RethrowBug);
}

void Cluster::TokenUsed(const std::string& digest, const std::string& subdomain) {
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto [it, added] = use_written_.emplace(digest, now);
    if (!added && now - it->second < kLastUseGrain) return;
    it->second = now;
    // Forgotten once stale, so that the map holds the tokens of about one grain.
    if (use_written_.size() > 4096) {
      std::erase_if(use_written_, [now](const auto& e) { return now - e.second >= kLastUseGrain; });
    }
  }
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), key = Key("tokens", DigestToHex(digest)), digest,
       subdomain]() -> asio::awaitable<void> {
        auto got = co_await self->store_->Get(key);
        // Only a token pairing handed out has a record; a tokens file's stays out of the store.
        if (got.err || got.value.empty()) co_return;
        IssuedToken token = TokenOf(digest, got.value.front().value);
        token.last_used = WallClock::now();
        token.subdomain = subdomain;
        // Only over the record read: a revocation meanwhile must not be undone.
        (void)co_await self->store_->Txn(
            List(etcd::Compare::ModRevisionIs(key, got.value.front().mod_revision)),
            List(etcd::Op::Put(key, TokenValue(token, DeviceOf(got.value.front().value)))));
      },
      base::RethrowBug);
}

void Cluster::TokenRevoked(const std::string& digest) {
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), hex = DigestToHex(digest)]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 30; ++attempt) {
          auto lease = co_await self->store_->Grant(
              std::chrono::duration_cast<std::chrono::seconds>(kRevokedFor));
          if (!lease.err) {
            auto txn = co_await self->store_->Txn(
                {}, List(etcd::Op::Delete(self->Key("tokens", hex)),
                         etcd::Op::Put(self->Key("revoked", hex), "", lease.value)));
            if (!txn.err) co_return;
          }
          co_await Sleep(std::chrono::seconds(1));
        }
        base::Log("Cluster: could not publish a revocation: other nodes still accept the token");
      },
      base::RethrowBug);
}

}  // namespace tunnel::server
