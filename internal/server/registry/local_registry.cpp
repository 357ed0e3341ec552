#include "internal/server/registry/local_registry.hpp"

#include <openssl/evp.h>

namespace tunnel::server {

std::string TokenDigestOf(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest no token can be checked; refuse them all rather than guess.
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

void LocalRegistry::AddToken(std::string_view token) {
  std::string digest = TokenDigestOf(token);
  if (digest.empty()) return;
  std::lock_guard lock(mu_);
  token_digests_.insert(std::move(digest));
}

void LocalRegistry::Bind(std::string_view token, const std::set<std::string>& subdomains) {
  std::string digest = TokenDigestOf(token);
  if (digest.empty()) return;
  std::lock_guard lock(mu_);
  token_digests_.insert(digest);
  claims_.Bind(digest, subdomains);
}

std::string LocalRegistry::TokenDigest(std::string_view token) const {
  if (token.empty()) return "";
  std::string digest = TokenDigestOf(token);
  std::lock_guard lock(mu_);
  return token_digests_.count(digest) != 0 ? digest : "";
}

Registry::Verdict LocalRegistry::Claim(const std::shared_ptr<Agent>& agent) {
  // The claim and the entry in one step, so a racing agent sees the subdomain taken.
  std::lock_guard lock(mu_);
  Verdict verdict =
      claims_.Claim(agent->token_digest, agent->subdomain, agents_.count(agent->subdomain) != 0);
  if (verdict.status == 0) agents_[agent->subdomain] = Entry{agent, false};
  return verdict;
}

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
    if (it == agents_.end() || it->second.agent != agent) return;
    const bool served = it->second.serving;
    agents_.erase(it);
    if (latest_ == agent) latest_ = nullptr;
    if (!served) return;
    claims_.Released(agent->token_digest, agent->subdomain);
    none_left = --serving_ == 0;
  }
  if (none_left) gone_.Wake();
}

std::shared_ptr<Agent> LocalRegistry::Find(std::string_view subdomain) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(subdomain);
  if (it == agents_.end() || !it->second.serving) return nullptr;
  return it->second.agent;
}

std::shared_ptr<Agent> LocalRegistry::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

std::shared_ptr<Agent> LocalRegistry::Sole() const {
  std::lock_guard lock(mu_);
  if (agents_.size() != 1 || !agents_.begin()->second.serving) return nullptr;
  return agents_.begin()->second.agent;
}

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
