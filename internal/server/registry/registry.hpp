// Who serves what: the tokens the server accepts, the subdomains they may claim, and the agent
// serving each subdomain. The control port claims and releases through it, the visitors' port
// finds agents in it. The interface is what one process needs; a table shared by several
// processes can stand behind it as well, since it never hands out its locks or its maps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/registry/agent.hpp"
#include "internal/server/registry/claims.hpp"
#include "internal/server/state/state_file.hpp"

namespace tunnel::server {

// The SHA-256 digest of a token (raw bytes), "" when it cannot be computed.
std::string TokenDigestOf(std::string_view token);

class Registry {
 public:
  using Verdict = SubdomainClaims::Verdict;

  virtual ~Registry() = default;

  // The digest of an accepted token, "" for any other; tokens are known only by digests. A token
  // pairing handed out that has gone unused too long is forgotten here.
  virtual std::string TokenDigest(std::string_view token) = 0;
  // Whether the token of this digest is accepted now (a sign-in made with it still holds).
  virtual bool AcceptsDigest(const std::string& digest) = 0;
  // A token pairing handed out: accepted from now on, for any free subdomain.
  virtual void AddToken(std::string_view token) = 0;

  // The tokens pairing handed out, for the operator.
  struct IssuedView {
    std::string id;  // TokenId of the digest
    IssuedToken token;
    bool connected = false;  // an agent serves with it now
  };
  virtual std::vector<IssuedView> Issued() = 0;
  // The issued token with this id is accepted no more and keeps no reservation; its agents are
  // returned for the caller to disconnect. found tells whether there was such a token, and
  // digest (when given) receives its digest.
  virtual std::vector<std::shared_ptr<Agent>> Revoke(std::string_view id, bool& found,
                                                     std::string* digest = nullptr) = 0;

  // Claims agent->subdomain for agent->token_digest. On success the subdomain is the agent's:
  // no one else can claim it, but visitors do not find the agent until Serving.
  virtual Verdict Claim(const std::shared_ptr<Agent>& agent) = 0;
  // The agent's session runs (its transport and session are set): visitors find it from now on.
  virtual void StartServing(const std::shared_ptr<Agent>& agent) = 0;
  // The agent is gone. Once it was serving, its subdomain stays reserved for its token a while;
  // an agent that never served simply gives its claim back.
  virtual void Left(const std::shared_ptr<Agent>& agent) = 0;

  // The agent serving subdomain, nullptr when none.
  virtual std::shared_ptr<Agent> Find(std::string_view subdomain) const = 0;
  // An agent has claimed subdomain and is not serving yet: its handshake is being answered.
  virtual bool Arriving(std::string_view subdomain) const = 0;
  // The agent that began serving last (for a server that does not route by Host).
  virtual std::shared_ptr<Agent> Latest() const = 0;
  // The agent when exactly one serves, otherwise nullptr.
  virtual std::shared_ptr<Agent> Sole() const = 0;
  // Every agent serving, and how many.
  virtual std::vector<std::shared_ptr<Agent>> Agents() const = 0;
  virtual std::size_t AgentCount() const = 0;
  // Until no agent serves (true) or the deadline (false); from any loop.
  virtual boost::asio::awaitable<bool> WaitForNoAgents(
      std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace tunnel::server
