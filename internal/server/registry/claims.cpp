/*
 * Decides whether a token, known by its digest, may take a subdomain, from two sources: lasting
 * bindings and reservations that run out. Claim asks CheckBinding first, then looks at whether the
 * name is served, then at reservations; Released and Reserve create the reservations that a later
 * Claim uses up or is refused by. Time comes in as a parameter, and expired reservations are swept
 * when a method needs them rather than by a timer. There is no lock here, so the caller has to
 * serialize the calls, as LocalRegistry does with its mutex.
 */
#include "internal/server/registry/claims.hpp"

#include <vector>

#include "internal/base/quote.hpp"

namespace tunnel::server {

// Fills both directions together, because CheckBinding reads one map by digest and the other by
// subdomain.
void SubdomainClaims::Bind(const std::string& digest, const std::set<std::string>& subdomains) {
  for (const auto& name : subdomains) {
    bound_to_[name] = digest;
    bindings_[digest].insert(name);
  }
}

void SubdomainClaims::ClearBindings() {
  bindings_.clear();
  bound_to_.clear();
}

// Two separate refusals: a bound token reaching outside its own set, and any other token reaching
// into it. With T bound to a and b, T asking for c gets subdomain_not_allowed listing "a, b",
// while an unbound token asking for a gets subdomain_bound.
SubdomainClaims::Verdict SubdomainClaims::CheckBinding(const std::string& digest,
                                                       const std::string& subdomain) const {
  const std::string quoted = base::Quote(subdomain);
  // The tokens file is the operator's standing decision: a refusal here does not pass with
  // time, hence 403 rather than the 409 of a subdomain that is busy for now.
  if (auto it = bindings_.find(digest); it != bindings_.end() && it->second.count(subdomain) == 0) {
    std::string allowed;
    for (const auto& name : it->second) allowed += (allowed.empty() ? "" : ", ") + name;
    return {403, "subdomain_not_allowed",
            "this token may only claim its own subdomains (" + allowed + "), not " + quoted + "\n"};
  }
  if (auto it = bound_to_.find(subdomain); it != bound_to_.end() && it->second != digest) {
    return {403, "subdomain_bound",
            "subdomain " + quoted + " is reserved for another token by the server's operator\n"};
  }
  return {};
}

SubdomainClaims::Verdict SubdomainClaims::Claim(const std::string& digest,
                                                const std::string& subdomain, bool served,
                                                Clock::time_point now) {
  if (Verdict bound = CheckBinding(digest, subdomain); bound.status != 0) return bound;
  const std::string quoted = base::Quote(subdomain);
  if (served) {
    return {409, "subdomain_served", "subdomain " + quoted + " is already served\n"};
  }
  // Must run before the lookup, or a reservation that is already over would still refuse other
  // tokens.
  DropExpired(now);
  if (auto it = reserved_.find(subdomain); it != reserved_.end()) {
    if (it->second.digest != digest) {
      // Rounded up, so 1.2 seconds left reads as 2. Expired entries are gone by now, so the number
      // is at least 1.
      auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count();
      return {409, "subdomain_reserved",
              "subdomain " + quoted + " is reserved for the agent that just left it, for " +
                  std::to_string(left) + " more seconds\n"};
    }
    // The token's own reservation is used up here; from now on the caller's record of the agent
    // has to hold the name.
    reserved_.erase(it);
  }
  return {};
}

void SubdomainClaims::Released(const std::string& digest, const std::string& subdomain,
                               Clock::time_point now) {
  DropExpired(now);
  // A zero reserve period switches reservations off: the name is free at once.
  if (reserve_ <= Clock::duration::zero()) return;
  reserved_[subdomain] = Reservation{digest, now + reserve_};
}

std::vector<SubdomainClaims::Held> SubdomainClaims::Reserved(Clock::time_point now) {
  DropExpired(now);
  std::vector<Held> out;
  for (const auto& [name, r] : reserved_) out.push_back({name, r.digest, r.until});
  return out;
}

// Takes the end as given, without applying reserve_; the caller bounds it. An end already past is
// swept by the next DropExpired.
void SubdomainClaims::Reserve(const std::string& digest, const std::string& subdomain,
                              Clock::time_point until) {
  reserved_[subdomain] = Reservation{digest, until};
}

void SubdomainClaims::DropReservationsOf(const std::string& digest) {
  std::erase_if(reserved_, [&](const auto& entry) { return entry.second.digest == digest; });
}

// The end itself counts as expired: a reservation until second 30 is gone at second 30. Between
// sweeps, Reservations() may still count entries that are over.
void SubdomainClaims::DropExpired(Clock::time_point now) {
  std::erase_if(reserved_, [now](const auto& entry) { return entry.second.until <= now; });
}

}  // namespace tunnel::server
