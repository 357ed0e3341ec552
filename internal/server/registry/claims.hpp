// Who may claim a subdomain on the control endpoint besides "nobody else is serving it": tokens
// the tokens file binds to their own subdomains, and subdomains kept for a while for the token
// whose agent just left, so that its reconnect (a few seconds later) finds its name free while
// another token cannot take it over in the gap. Tokens are known here only by their digests.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel::server {

class SubdomainClaims {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    int status = 0;      // 0: the claim may go ahead; otherwise the HTTP status to answer
    std::string reason;  // refusal reason as counted in the metrics ("subdomain_reserved", ...)
    std::string body;    // one line for the agent's operator
  };

  explicit SubdomainClaims(Clock::duration reserve) : reserve_(reserve) {}

  // From then on digest may claim only these subdomains, and no other token may claim them.
  void Bind(const std::string& digest, const std::set<std::string>& subdomains);
  // Replaces every binding (the tokens file was read again).
  void ClearBindings();
  // Whether the bindings let digest hold subdomain; a refusal otherwise.
  Verdict CheckBinding(const std::string& digest, const std::string& subdomain) const;

  // Whether the token with this digest may take subdomain now; served tells whether an agent is
  // connected for it. On success a reservation held for this token is used up.
  Verdict Claim(const std::string& digest, const std::string& subdomain, bool served,
                Clock::time_point now = Clock::now());

  // The agent of digest has left subdomain: keep it for that token for the reserve period.
  void Released(const std::string& digest, const std::string& subdomain,
                Clock::time_point now = Clock::now());

  std::size_t Reservations() const { return reserved_.size(); }

  // Reservations as they stand, to be written down, and back (a restart keeps them).
  struct Held {
    std::string subdomain;
    std::string digest;
    Clock::time_point until;
  };
  std::vector<Held> Reserved(Clock::time_point now = Clock::now());
  void Reserve(const std::string& digest, const std::string& subdomain, Clock::time_point until);
  // A revoked token keeps nothing.
  void DropReservationsOf(const std::string& digest);
  Clock::duration reserve() const { return reserve_; }

 private:
  struct Reservation {
    std::string digest;
    Clock::time_point until;
  };
  void DropExpired(Clock::time_point now);

  Clock::duration reserve_;
  std::map<std::string, std::set<std::string>, std::less<>> bindings_;  // digest -> subdomains
  std::map<std::string, std::string, std::less<>> bound_to_;            // subdomain -> digest
  std::map<std::string, Reservation, std::less<>> reserved_;            // by subdomain
};

}  // namespace tunnel::server
