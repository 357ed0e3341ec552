// The registry of one server process: tokens, claims and agents in memory, behind one lock that
// is never held across a suspension.
#pragma once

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
  explicit LocalRegistry(SubdomainClaims::Clock::duration reserve) : claims_(reserve) {}

  // Accepted for any free subdomain, or (Bind) only for its own subdomains, which nobody else
  // may claim. Set up before the first claim.
  void AddToken(std::string_view token) override;
  void Bind(std::string_view token, const std::set<std::string>& subdomains);

  std::string TokenDigest(std::string_view token) const override;
  Verdict Claim(const std::shared_ptr<Agent>& agent) override;
  void StartServing(const std::shared_ptr<Agent>& agent) override;
  void Left(const std::shared_ptr<Agent>& agent) override;
  std::shared_ptr<Agent> Find(std::string_view subdomain) const override;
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

  mutable std::mutex mu_;
  // SHA-256 digests of the accepted tokens: lookups compare digests, never the secrets.
  std::set<std::string, std::less<>> token_digests_;
  SubdomainClaims claims_;
  std::map<std::string, Entry, std::less<>> agents_;  // by subdomain, claimed or serving
  std::shared_ptr<Agent> latest_;
  std::size_t serving_ = 0;
  base::WakeList gone_;  // woken when the last serving agent leaves
};

// The SHA-256 digest of a token (raw bytes), "" when it cannot be computed.
std::string TokenDigestOf(std::string_view token);

}  // namespace tunnel::server
