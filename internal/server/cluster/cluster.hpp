// A server that is one node of several sharing an etcd: who serves which subdomain, the
// subdomains held for tokens whose agents left, the tokens pairing handed out and their
// revocations live in the store; agents, visitors and the tokens file stay with each node.
//
// Keys, under the prefix:
//   nodes/NODE      {"peer": "host:port"}            under the node's lease
//   owner/SUB       {"node", "peer", "digest"}       under the node's lease
//   hold/SUB        {"digest", "until"}              while served: under the node's hold lease
//                                                    (TTL reserve + lease); once left: a lease
//                                                    of its own, TTL reserve
//   tokens/DIGEST   {"issued", "last_used", "subdomain", "device"}
//   revoked/DIGEST  ""                               under a lease of kRevokedFor
// A claim is one transaction: no owner, and the hold absent or the same token's. The node's
// lease is what proves its claims: once it cannot be renewed, the node's owner keys go when it
// runs out, and the node stops serving before that instant (fencing), so that no subdomain is
// ever served by two agents. Holds outlive a node that dies: its agents reconnect elsewhere
// and take their subdomains back with the same token; another token waits for the reservation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/async/wake_list.hpp"
#include "internal/base/error.hpp"
#include "internal/etcd/client.hpp"
#include "internal/server/config/options.hpp"
#include "internal/server/registry/agent.hpp"
#include "internal/server/registry/claims.hpp"
#include "internal/server/state/state_file.hpp"

namespace tunnel::server {

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  using Verdict = SubdomainClaims::Verdict;
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    // The node can no longer prove that it holds its subdomains: every agent must go now.
    std::function<void(std::string_view why)> fenced;
    // Tokens pairing handed out on some node (this one's too), to accept from now on.
    std::function<void(const IssuedToken&)> issued;
    // A token pairing handed out for a device (the key of its device code) on some node.
    std::function<void(const std::string& device, const std::string& digest)> paired;
    // Tokens revoked on another node: accepted no more, their agents must go.
    std::function<void(const std::string& digest)> revoked;
  };

  Cluster(boost::asio::any_io_executor ex, ClusterSettings settings,
          SubdomainClaims::Clock::duration reserve, std::shared_ptr<etcd::Client> store,
          Hooks hooks);

  // Joins the cluster and keeps the node's leases alive, on the executor given; tries again
  // until the store answers. Claims are refused until the node has joined.
  void Start();
  // Waits (bounded) for releases under way, then gives the node's lease back, so that its
  // subdomains' owners go at once. The holds stay.
  boost::asio::awaitable<void> Leave();
  // Stops renewing the leases and leaves the keys to run out with them, as a node that died
  // would. Any thread.
  void Stop();

  // Whether agent->token_digest may take agent->subdomain in the cluster; on success this node
  // owns it until Release.
  boost::asio::awaitable<Verdict> Claim(const Agent& agent);
  // The agent has left: its subdomain stays held for its token for the reserve period.
  boost::asio::awaitable<void> Release(const Agent& agent);
  // The peer address of the node serving subdomain, "" when none does or this one does.
  boost::asio::awaitable<std::string> OwnerPeer(std::string subdomain);
  // The node serving subdomain elsewhere: its peer address and the digest (raw bytes) of the
  // token it is served with; empty peer when none does or this one does.
  struct Owner {
    std::string peer;
    std::string digest;
  };
  boost::asio::awaitable<Owner> OwnerOf(std::string subdomain);
  // The subdomains other nodes serve with the token of digest (raw bytes).
  boost::asio::awaitable<std::vector<std::string>> ServedElsewhereWith(std::string digest);
  // A token this node has not heard of yet, looked up in the store: accepted (and handed to
  // Hooks::issued) when pairing handed it out on some node.
  boost::asio::awaitable<bool> LookUpToken(std::string digest);

  // Pairing handed out a token here / an operator revoked one here.
  // device: the key of the device code it was handed out for, when pairing made it.
  void TokenIssued(const IssuedToken& token, const std::string& device = "");
  // A token has claimed subdomain here: a token pairing handed out records its last use in the
  // store (at a coarse grain), so that no node lets it expire while it is used on another.
  void TokenUsed(const std::string& digest, const std::string& subdomain);
  void TokenRevoked(const std::string& digest);

  // Whether address is one of the nodes' (for the peer port), as last read; IsPeerNow reads
  // the nodes again when it is not.
  bool IsPeer(const boost::asio::ip::address& address) const;
  boost::asio::awaitable<bool> IsPeerNow(boost::asio::ip::address address);
  // Joined and not fenced.
  bool Serving() const;

 private:
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<base::Error> JoinOnce();
  boost::asio::awaitable<void> Poll();
  boost::asio::awaitable<void> ReadPeers();
  void Fence(std::string_view why);
  std::string Key(std::string_view kind, std::string_view name) const;
  Verdict Unavailable() const;

  boost::asio::any_io_executor ex_;
  const ClusterSettings settings_;
  const SubdomainClaims::Clock::duration reserve_;
  std::shared_ptr<etcd::Client> store_;
  Hooks hooks_;

  mutable std::mutex mu_;
  std::int64_t lease_ = 0;       // the node's; 0 while not joined
  std::int64_t hold_lease_ = 0;  // the holds of subdomains served here
  bool serving_ = false;         // joined and able to prove its claims
  std::set<boost::asio::ip::address> peers_;
  Clock::time_point peers_read_{};  // by IsPeerNow
  std::int64_t tokens_seen_ = 0;    // highest revision of tokens/ handed to the hooks
  std::int64_t revoked_seen_ = 0;   // the same for revoked/
  int releases_ = 0;                // under way
  base::WakeList released_;
  // The lease the holds of released subdomains share for a moment (see Release).
  std::int64_t reservation_lease_ = 0;
  Clock::time_point reservation_granted_{};
  std::map<std::string, Clock::time_point> use_written_;  // by digest, for TokenUsed
  bool leaving_ = false;
};

}  // namespace tunnel::server
