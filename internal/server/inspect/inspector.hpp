// The inspector's side of the agents' port: the page at /_inspect and its API, the sessions of
// the people signed in to it, and replays. Only the holder of a subdomain's token sees its
// requests: a session is bound to a token (typed in once, or the one a device gets when the
// browser approved it), and every request and every live update checks the session and that
// its token is still accepted. The page is served under the server's own names only, never
// under a tenant's subdomain, and its posts pass the checks the approval page's posts pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pairing/csrf.hpp"
#include "internal/server/inspect/store.hpp"
#include "internal/server/registry/registry.hpp"

namespace tunnel::server {

// Who may look: sessions by the digest of their cookie (the cookie itself is never kept).
class InspectSessions {
 public:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::string token_digest;  // "" while bound to a device that has not polled yet
    std::string device_key;    // the approved device whose token it waits for
    std::string csrf;          // the anti-forgery value the page sends with every post
    Clock::time_point expires;
  };

  InspectSessions(std::chrono::seconds lifetime, std::size_t capacity = 65536);

  // A new session; the cookie value for it, "" when the random source fails.
  std::string Create(std::string token_digest, std::string device_key = {});
  std::optional<Session> Find(std::string_view cookie);
  void Remove(std::string_view cookie);
  // The device has its token: sessions waiting for it are bound to it.
  void Bind(const std::string& device_key, const std::string& token_digest);
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  std::chrono::seconds lifetime_;
  std::size_t capacity_;
  std::mutex mu_;
  std::map<std::string, Session> by_key_;                 // by digest of the cookie
  std::multimap<Clock::time_point, std::string> expiry_;  // for dropping the oldest
};

// The other nodes of a cluster as the inspector reaches them: the requests of a subdomain that
// another node serves are kept there, and asked for over the peer port.
class InspectPeers {
 public:
  virtual ~InspectPeers() = default;
  // The subdomains other nodes serve with the token of digest.
  virtual boost::asio::awaitable<std::vector<std::string>> ServedElsewhereWith(
      std::string digest) = 0;
  // The peer address of the node serving subdomain and the digest of its token; empty peer
  // when none does or this node does.
  virtual boost::asio::awaitable<std::pair<std::string, std::string>> OwnerOf(
      std::string subdomain) = 0;
  // Sends query to the node at peer: its answer (Inspector::AnswerPeer's), nullopt when it
  // cannot be had within limit.
  virtual boost::asio::awaitable<std::optional<std::string>> Ask(
      std::string peer, std::string query, std::chrono::steady_clock::duration limit) = 0;
};

class Inspector {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  struct Settings {
    std::string base_domain;
    std::vector<std::string> host_names;  // lower case
    std::chrono::seconds session{12 * 3600};
  };
  Inspector(Settings settings, std::shared_ptr<InspectStore> store,
            std::shared_ptr<Registry> registry);

  // In a cluster: subdomains served by other nodes are looked at there. Set before use.
  void UseCluster(std::shared_ptr<InspectPeers> peers) { peers_ = std::move(peers); }
  // The serving node's side: a query another node sent (over the peer port); the answer text.
  boost::asio::awaitable<std::string> AnswerPeer(std::string query);

  // A status and a JSON body, whichever node made it.
  struct Answer {
    unsigned status = 200;
    boost::json::value body;
  };

  // Whether path (without its query) is the inspector's.
  static bool Serves(std::string_view path);
  // The live updates' path: answered by Events, not Handle.
  static bool IsEvents(std::string_view path);

  // scheme: the listener's, as the browser saw it ("http" or "https").
  boost::asio::awaitable<Response> Handle(const Request& req, std::string_view scheme);

  // The live updates of one subdomain for one session. Refused: the answer to send instead.
  class Feed {
   public:
    // The next text to send (events, or a keep-alive comment); "" once the session is over
    // (the last text, an event saying so, was returned before).
    boost::asio::awaitable<std::string> Next();
    ~Feed();

   private:
    friend class Inspector;
    Inspector* inspector_ = nullptr;
    std::string cookie_;
    std::string subdomain_;
    std::string digest_;
    std::string peer_;  // the node that serves the subdomain, "" for this one
    std::uint64_t after_ = 0;
    bool over_ = false;
    std::shared_ptr<InspectStore::Waiter> waiter_;
  };
  struct Opened {
    std::unique_ptr<Feed> feed;  // null when refused
    Response refused;
  };
  boost::asio::awaitable<Opened> Events(const Request& req, boost::asio::any_io_executor ex);

  // Browsers that approve a device are signed in: the cookie to set for a session bound to
  // the token that device gets, "" when it cannot be made.
  std::string SignInApprover(const std::string& device_key, std::string_view scheme);
  // A device got its token (on this node): sessions waiting for it are bound to it.
  void Paired(const std::string& device_key, const std::string& token_digest) {
    sessions_.Bind(device_key, token_digest);
  }

 private:
  // The session of the request's cookie, when it holds (its token still accepted).
  std::optional<InspectSessions::Session> SessionOf(const Request& req);
  // The subdomains the token of digest may look at: served with it now (on any node), or with
  // requests kept here.
  std::vector<std::string> SubdomainsHere(const std::string& digest);
  boost::asio::awaitable<std::vector<std::string>> SubdomainsOf(std::string digest);
  // Where the requests of subdomain served with the token of digest are: here, at another
  // node (peer), or nowhere the token may look.
  struct Where {
    bool here = false;
    std::string peer;
  };
  boost::asio::awaitable<Where> Locate(std::string digest, std::string subdomain);
  Answer ListHere(const std::string& digest, const std::string& subdomain, std::uint64_t after);
  Answer GetHere(const std::string& digest, const std::string& subdomain, std::uint64_t id);
  boost::asio::awaitable<Answer> ReplayHere(std::string digest, std::string subdomain,
                                            std::uint64_t id, std::optional<std::string> head,
                                            std::optional<std::string> body);
  boost::asio::awaitable<Answer> Ask(std::string peer, boost::json::object query,
                                     std::chrono::steady_clock::duration limit);
  boost::asio::awaitable<Response> Me(const Request& req);
  Response SignIn(const Request& req, std::string_view scheme);
  Response SignOut(const Request& req, std::string_view scheme);
  boost::asio::awaitable<Response> Requests(const Request& req);
  boost::asio::awaitable<Response> OneRequest(const Request& req);
  boost::asio::awaitable<Response> Replay(const Request& req);
  // Sends bytes to the subdomain's agent as a new visitor connection would; the response kept.
  boost::asio::awaitable<std::unique_ptr<HttpExchange>> SendThrough(std::shared_ptr<Agent> agent,
                                                                    std::string bytes,
                                                                    std::string& error);
  std::string Cookie(const std::string& value, std::string_view scheme, bool clear = false) const;

  Settings settings_;
  std::shared_ptr<InspectStore> store_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<InspectPeers> peers_;
  InspectSessions sessions_;
  // Single-use values of the sign-in form.
  std::mutex forms_mu_;
  pairing::FormValues forms_;
};

}  // namespace tunnel::server
