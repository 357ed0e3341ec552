// The registry of one server process: tokens, claims and agents in memory, behind one lock that
// is never held across a suspension. What must survive a restart (the tokens pairing handed out,
// the subdomains held for tokens) it gives as a SavedState and takes back at start; it says when
// that changed, and the caller writes it down.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/async/wake_list.hpp"
#include "internal/server/registry/registry.hpp"

namespace tunnel::server {

class LocalRegistry final : public Registry {
 public:
  // reserve: how long a subdomain whose agent left stays kept for that agent's token.
  // token_expiry: a token pairing handed out and not used for this long is accepted no more
  // (zero: never).
  explicit LocalRegistry(SubdomainClaims::Clock::duration reserve,
                         WallClock::duration token_expiry = WallClock::duration::zero())
      : claims_(reserve), token_expiry_(token_expiry) {}

  // Called (outside the lock) after what a SavedState holds has changed; now: it must be
  // written before anything else happens (a token handed out or revoked), otherwise it may
  // wait a moment and go with later changes. Set before the registry is used.
  void OnChange(std::function<void(bool now)> fn) { on_change_ = std::move(fn); }
  // The tokens of the tokens file, each for any free subdomain (unbound) or only for its own,
  // which nobody else may claim (bound), in place of those set before. Returns the serving agents
  // whose token or subdomain the new list no longer allows, for the caller to disconnect.
  std::vector<std::shared_ptr<Agent>> SetFileTokens(
      const std::set<std::string>& unbound,
      const std::map<std::string, std::set<std::string>>& bound);
  SavedState Snapshot();
  // At start, before any claim.
  void Restore(const SavedState& state);

  void AddToken(std::string_view token) override;
  std::string TokenDigest(std::string_view token) override;
  bool AcceptsDigest(const std::string& digest) override;
  std::vector<IssuedView> Issued() override;
  std::vector<std::shared_ptr<Agent>> Revoke(std::string_view id, bool& found,
                                             std::string* digest = nullptr) override;
  // A token pairing handed out on another node of the cluster: accepted from now on; when
  // known already, a later last use is taken over.
  void AddIssued(const IssuedToken& token);
  Verdict Claim(const std::shared_ptr<Agent>& agent) override;
  void StartServing(const std::shared_ptr<Agent>& agent) override;
  void Left(const std::shared_ptr<Agent>& agent) override;
  std::shared_ptr<Agent> Find(std::string_view subdomain) const override;
  bool Arriving(std::string_view subdomain) const override;
  std::shared_ptr<Agent> Latest() const override;
  std::shared_ptr<Agent> Sole() const override;
  std::vector<std::shared_ptr<Agent>> Agents() const override;
  std::size_t AgentCount() const override;
  boost::asio::awaitable<bool> WaitForNoAgents(
      std::chrono::steady_clock::time_point deadline) override;

 private:
  struct Entry {
    std::shared_ptr<Agent> agent;
    bool serving = false;
  };
  // Under mu_: whether digest is accepted now; drops an issued token that has expired (and
  // sets changed).
  bool AcceptedLocked(const std::string& digest, WallClock::time_point now, bool& changed);
  bool InUseLocked(const std::string& digest) const;
  void Changed(bool now) const {
    if (on_change_) on_change_(now);
  }

  mutable std::mutex mu_;
  // SHA-256 digests of the accepted tokens: lookups compare digests, never the secrets.
  std::set<std::string, std::less<>> file_digests_;
  std::map<std::string, IssuedToken, std::less<>> issued_;  // by digest
  SubdomainClaims claims_;
  const WallClock::duration token_expiry_;
  std::map<std::string, Entry, std::less<>> agents_;  // by subdomain, claimed or serving
  std::shared_ptr<Agent> latest_;
  std::size_t serving_ = 0;
  base::WakeList gone_;  // woken when the last serving agent leaves
  std::function<void(bool)> on_change_;
};

}  // namespace tunnel::server
