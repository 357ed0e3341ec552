/*
 * Keeps the tokens, claims and agents of one process behind mu_. An agent passes through three
 * calls: Claim enters it as not yet serving, StartServing makes it visible to Find, Latest and
 * Agents, and Left removes it and may turn its name into a reservation. Tokens come from the
 * tokens file or from pairing, and AcceptedLocked is the one test for both. Methods that report a
 * change do so after releasing mu_, because a callback that takes a Snapshot locks it again.
 * Snapshot and Restore translate reservations between the steady clock used in memory and the wall
 * clock that is saved.
 */
#include "internal/server/registry/local_registry.hpp"

#include <openssl/evp.h>

namespace tunnel::server {
namespace {
// A token's last use is written down at most this often: an agent that reconnects every few
// seconds must not rewrite the state file each time for a date measured in days.
constexpr auto kLastUseGrain = std::chrono::minutes(10);
}  // namespace

// Returns the 32 raw bytes of the SHA-256, not hex text; the length is passed along because the
// bytes may include zeros. An empty result means failure, and the callers here treat it as a token
// to skip or refuse.
std::string TokenDigestOf(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest no token can be checked; refuse them all rather than guess.
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Adding a token that is already known starts its record afresh, with both times set to now and no
// subdomain.
void LocalRegistry::AddToken(std::string_view token) {
  std::string digest = TokenDigestOf(token);
  if (digest.empty()) return;
  {
    std::lock_guard lock(mu_);
    const auto now = WallClock::now();
    issued_[digest] = IssuedToken{digest, now, now, ""};
  }
  // Reported as urgent: a token handed out but not yet written down would be unknown after a
  // restart.
  Changed(true);
}

// Rebuilds the file's digests and bindings first and only then tests the serving agents against
// them. An agent serving a with a token that the new list binds to b is returned, and so is one
// whose subdomain is now bound to another token. Nothing is disconnected here.
std::vector<std::shared_ptr<Agent>> LocalRegistry::SetFileTokens(
    const std::set<std::string>& unbound,
    const std::map<std::string, std::set<std::string>>& bound) {
  std::vector<std::shared_ptr<Agent>> out;
  std::lock_guard lock(mu_);
  file_digests_.clear();
  claims_.ClearBindings();
  for (const auto& token : unbound) {
    if (std::string digest = TokenDigestOf(token); !digest.empty()) file_digests_.insert(digest);
  }
  for (const auto& [token, subdomains] : bound) {
    std::string digest = TokenDigestOf(token);
    if (digest.empty()) continue;
    file_digests_.insert(digest);
    claims_.Bind(digest, subdomains);
  }
  // Stays false: each digest tested below belongs to an entry of agents_, so InUseLocked holds and
  // no token can expire in this loop.
  bool changed = false;
  const auto now = WallClock::now();
  for (const auto& [name, entry] : agents_) {
    const Agent& agent = *entry.agent;
    if (entry.serving && (!AcceptedLocked(agent.token_digest, now, changed) ||
                          claims_.CheckBinding(agent.token_digest, agent.subdomain).status != 0)) {
      out.push_back(entry.agent);
    }
  }
  return out;
}

// Counts agents that have claimed but do not serve yet, so a token cannot expire between Claim and
// StartServing.
bool LocalRegistry::InUseLocked(const std::string& digest) const {
  for (const auto& [name, entry] : agents_) {
    if (entry.agent->token_digest == digest) return true;
  }
  return false;
}

// File tokens are tested first and have no expiry. With an expiry of 30 days, a paired token last
// used 31 days ago is erased and refused, unless an agent holding it is in agents_. Erasing
// invalidates iterators to that entry, so loops over issued_ must step ahead before calling.
bool LocalRegistry::AcceptedLocked(const std::string& digest, WallClock::time_point now,
                                   bool& changed) {
  if (file_digests_.count(digest) != 0) return true;
  auto it = issued_.find(digest);
  if (it == issued_.end()) return false;
  // A token in use is used now, however long ago it connected.
  if (token_expiry_ > WallClock::duration::zero() && now - it->second.last_used >= token_expiry_ &&
      !InUseLocked(digest)) {
    issued_.erase(it);
    changed = true;
    return false;
  }
  return true;
}

std::string LocalRegistry::TokenDigest(std::string_view token) {
  if (token.empty()) return "";
  std::string digest = TokenDigestOf(token);
  bool changed = false, accepted;
  {
    std::lock_guard lock(mu_);
    accepted = AcceptedLocked(digest, WallClock::now(), changed);
  }
  // Even a plain check can drop an expired token, and that changes what has to be saved. It can
  // wait, since a token read back after a restart would be found expired again.
  if (changed) Changed(false);
  return accepted ? digest : "";
}

bool LocalRegistry::AcceptsDigest(const std::string& digest) {
  if (digest.empty()) return false;
  bool changed = false, accepted;
  {
    std::lock_guard lock(mu_);
    accepted = AcceptedLocked(digest, WallClock::now(), changed);
  }
  if (changed) Changed(false);
  return accepted;
}

std::vector<Registry::IssuedView> LocalRegistry::Issued() {
  std::vector<IssuedView> out;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const auto now = WallClock::now();
    for (auto it = issued_.begin(); it != issued_.end();) {
      // Taken before AcceptedLocked, which may erase the entry that it points to.
      const auto next = std::next(it);
      // Expired ones go here too, so the operator never sees a token that would be refused.
      const std::string digest = it->first;
      if (AcceptedLocked(digest, now, changed)) {
        out.push_back({TokenId(digest), it->second, InUseLocked(digest)});
      }
      it = next;
    }
  }
  if (changed) Changed(false);
  return out;
}

// Merges rather than replaces: for a known token only a later last use, and a subdomain if one is
// given, are taken over. News that is no later returns without reporting a change.
void LocalRegistry::AddIssued(const IssuedToken& token) {
  if (token.digest.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = issued_.emplace(token.digest, token);
    if (!added) {
      // Used on another node since: its last use counts here too, or this node would let a
      // token expire that is in use elsewhere.
      if (token.last_used <= it->second.last_used) return;
      it->second.last_used = token.last_used;
      if (!token.subdomain.empty()) it->second.subdomain = token.subdomain;
    }
  }
  Changed(false);
}

std::vector<std::shared_ptr<Agent>> LocalRegistry::Revoke(std::string_view id, bool& found,
                                                          std::string* digest_out) {
  std::vector<std::shared_ptr<Agent>> out;
  found = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = issued_.begin(); it != issued_.end(); ++it) {
      if (TokenId(it->first) != id) continue;
      // Copied because the key goes away with the entry, while the digest is still needed for the
      // reservations and the agents.
      const std::string digest = it->first;
      if (digest_out) *digest_out = digest;
      issued_.erase(it);
      claims_.DropReservationsOf(digest);
      for (const auto& [name, entry] : agents_) {
        if (entry.serving && entry.agent->token_digest == digest) out.push_back(entry.agent);
      }
      found = true;
      break;
    }
  }
  // Urgent, as a revoked token read back from an old state would be accepted again. An id that
  // matches no issued token changes nothing and leaves digest_out untouched.
  if (found) Changed(true);
  return out;
}

Registry::Verdict LocalRegistry::Claim(const std::shared_ptr<Agent>& agent) {
  bool changed = false;
  Verdict verdict;
  {
    // The claim and the entry in one step, so a racing agent sees the subdomain taken.
    std::lock_guard lock(mu_);
    // Any entry in agents_ counts as served, even one not serving yet, so a second agent with the
    // same token gets 409 as well.
    verdict =
        claims_.Claim(agent->token_digest, agent->subdomain, agents_.count(agent->subdomain) != 0);
    if (verdict.status == 0) {
      agents_[agent->subdomain] = Entry{agent, false};
      // Held now for this token (a reservation used up, or the claim itself): worth writing.
      changed = true;
      if (auto it = issued_.find(agent->token_digest); it != issued_.end()) {
        const auto now = WallClock::now();
        // Three minutes after the recorded use the date stays as it is; twelve minutes after, it
        // moves to now. The subdomain is noted either way.
        if (now - it->second.last_used >= kLastUseGrain) it->second.last_used = now;
        it->second.subdomain = agent->subdomain;
      }
    }
  }
  if (changed) Changed(false);
  return verdict;
}

// Needs a successful Claim before it. Comparing the agent itself, not just the name, keeps one
// that no longer holds the entry from switching on its successor, and the test of serving keeps a
// repeated call from counting twice in serving_.
void LocalRegistry::StartServing(const std::shared_ptr<Agent>& agent) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agent->subdomain);
  if (it == agents_.end() || it->second.agent != agent || it->second.serving) return;
  it->second.serving = true;
  latest_ = agent;
  ++serving_;
}

void LocalRegistry::Left(const std::shared_ptr<Agent>& agent) {
  bool none_left = false;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(agent->subdomain);
    // An agent whose claim was refused, or a second call for the same one, ends here and cannot
    // remove the entry of whoever holds the name.
    if (it == agents_.end() || it->second.agent != agent) return;
    const bool served = it->second.serving;
    agents_.erase(it);
    // No earlier agent takes its place: Latest gives null until another one starts serving.
    if (latest_ == agent) latest_ = nullptr;
    if (served) {
      // A revoked or expired token keeps nothing.
      bool expired = false;
      if (AcceptedLocked(agent->token_digest, WallClock::now(), expired)) {
        claims_.Released(agent->token_digest, agent->subdomain);
      }
      if (auto t = issued_.find(agent->token_digest); t != issued_.end()) {
        t->second.last_used = WallClock::now();
      }
      // Only agents that StartServing counted are subtracted, so the count cannot fall below zero.
      none_left = --serving_ == 0;
    }
  }
  Changed(false);
  // Done after the lock is released, since the condition in WaitForNoAgents locks mu_ itself.
  if (none_left) gone_.Wake();
}

// Both clocks are read once, so all reservations are converted with the same offset. One ending 30
// seconds from now on the steady clock is saved as wall time plus 30 seconds; the steady value
// itself would mean nothing to another process.
SavedState LocalRegistry::Snapshot() {
  SavedState state;
  std::lock_guard lock(mu_);
  const auto wall = WallClock::now();
  const auto steady = SubdomainClaims::Clock::now();
  bool changed = false;
  for (auto it = issued_.begin(); it != issued_.end();) {
    const auto next = std::next(it);
    const std::string digest = it->first;
    if (AcceptedLocked(digest, wall, changed)) state.tokens.push_back(it->second);
    it = next;
  }
  for (const auto& held : claims_.Reserved(steady)) {
    state.held.push_back(
        {held.subdomain, held.digest,
         wall + std::chrono::duration_cast<WallClock::duration>(held.until - steady)});
  }
  for (const auto& [name, entry] : agents_) {
    // No end is given for a connected or arriving agent, which tells Restore to grant a full
    // reserve period.
    state.held.push_back({name, entry.agent->token_digest, std::nullopt});
  }
  return state;
}

void LocalRegistry::Restore(const SavedState& state) {
  std::lock_guard lock(mu_);
  for (const auto& token : state.tokens) issued_[token.digest] = token;
  const auto wall = WallClock::now();
  const auto steady = SubdomainClaims::Clock::now();
  const auto reserve = claims_.reserve();
  // Comes after the tokens are loaded: without a reserve period they are still restored, and just
  // the held names are dropped.
  if (reserve <= SubdomainClaims::Clock::duration::zero()) return;
  for (const auto& held : state.held) {
    // An agent connected when the state was written reconnects right after the start: its
    // subdomain is kept for a whole reserve period from now. A reservation runs to its end,
    // but never longer than one reserve period from now, whatever the clock did meanwhile.
    auto left = reserve;
    if (held.until) {
      if (*held.until <= wall) continue;
      // With a reserve of 60 seconds, 20 seconds left stay 20, while 200 seconds, as after the
      // wall clock was set back, become 60.
      left = std::min<SubdomainClaims::Clock::duration>(
          reserve,
          std::chrono::duration_cast<SubdomainClaims::Clock::duration>(*held.until - wall));
    }
    claims_.Reserve(held.digest, held.subdomain, steady + left);
  }
}

// An agent that has claimed but not started serving is not returned; Arriving tells that case from
// a name nobody holds.
std::shared_ptr<Agent> LocalRegistry::Find(std::string_view subdomain) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(subdomain);
  if (it == agents_.end() || !it->second.serving) return nullptr;
  return it->second.agent;
}

bool LocalRegistry::Arriving(std::string_view subdomain) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(subdomain);
  return it != agents_.end() && !it->second.serving;
}

std::shared_ptr<Agent> LocalRegistry::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

// Arriving agents count too: one serving and one still arriving give null, because the choice is
// about to become ambiguous.
std::shared_ptr<Agent> LocalRegistry::Sole() const {
  std::lock_guard lock(mu_);
  if (agents_.size() != 1 || !agents_.begin()->second.serving) return nullptr;
  return agents_.begin()->second.agent;
}

// Returns a copy of the list, so callers can work through it without the lock. The pointers keep
// the agents alive, and an agent may leave meanwhile.
std::vector<std::shared_ptr<Agent>> LocalRegistry::Agents() const {
  std::vector<std::shared_ptr<Agent>> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, entry] : agents_) {
    if (entry.serving) out.push_back(entry.agent);
  }
  return out;
}

std::size_t LocalRegistry::AgentCount() const {
  std::lock_guard lock(mu_);
  return serving_;
}

// The condition takes the lock for each test and gives it back before the coroutine suspends
// again. Agents that have claimed but do not serve yet do not hold up the wait.
boost::asio::awaitable<bool> LocalRegistry::WaitForNoAgents(
    std::chrono::steady_clock::time_point deadline) {
  co_return co_await gone_.WaitUntil(
      [this] {
        std::lock_guard lock(mu_);
        return serving_ == 0;
      },
      deadline);
}

}  // namespace tunnel::server
