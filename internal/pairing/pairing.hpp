// The pairing side of the server: device codes, a verification page where a person types the
// user code, sees where and when the device asked, and approves or denies it, and the token handed
// to the polling agent once approved.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/pairing/csrf.hpp"
#include "internal/pairing/pairing_limits.hpp"
#include "internal/pairing/store.hpp"

namespace tunnel::pairing {

struct PairingSettings {
  std::chrono::seconds interval{2};
  std::chrono::seconds lifetime{600};
  // Codes waiting for approval at once; anyone who reaches the server can ask for one, so
  // memory is bounded here (a code costs a few hundred bytes). When it is full, a denied code
  // gives way to the newcomer, or else the oldest code not yet approved of the network holding
  // the most.
  std::size_t max_pending = 65536;
  // The same per source address (an IPv6 peer counts by its /64), so that one address cannot
  // take every slot: beyond it, 429 until one of its codes is spent, denied or expires. 0: no
  // limit.
  std::size_t max_pending_per_source = 16;
  // And per network: an IPv4 /24 or an IPv6 /64, so that one network cannot either. 0: no limit.
  std::size_t max_pending_per_network = 64;
  // Codes one source address may ask for per init_window; beyond it, 429. 0: no limit.
  std::size_t max_inits_per_window = 10;
  std::chrono::seconds init_window{60};
  // Names besides IP literals, "localhost" and the base domain under which the verification
  // page may be used (lower case), for a server that people reach by another name.
  std::vector<std::string> host_names;
  // Code entry forms rendered and not yet posted: each carries a single-use value.
  std::size_t max_forms = 1024;
  std::chrono::seconds form_lifetime{900};
};

class Pairing {
 public:
  using Settings = PairingSettings;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Clock = std::chrono::steady_clock;
  using Status = boost::beast::http::status;

  // on_paired, when set, hears of the device (its key) each token was handed to.
  void OnPaired(std::function<void(const std::string& device_key, const std::string& token)> fn) {
    on_paired_ = std::move(fn);
  }

  // on_token receives every token this node hands out, so the control endpoint accepts it from
  // then on. store holds the codes; none means a table in memory, for a server that runs alone.
  explicit Pairing(std::function<void(const std::string& token)> on_token, Settings s = {},
                   std::shared_ptr<CodeStore> store = nullptr);

  // How a request reached the server.
  struct Arrival {
    // The listener's, "http" or "https": the verification address must be reachable by a
    // browser, and with the Host header it is the origin the page was seen at.
    std::string_view scheme;
    boost::asio::ip::address peer;
    std::string_view base_domain;  // lower case
    // Whether peers other than loopback ones may approve codes.
    bool approve_remote = false;
    // When set, a device approved here is told of (its key), and the page links to the
    // request inspector the approving browser is signed in to.
    std::string* approved_device = nullptr;
  };

  // Whether path (without its query) is one of the pairing API's or the verification page's.
  static bool Serves(std::string_view path);

  // True when the target is one of the pairing paths; then *resp is the answer. When the answer
  // refuses the request for one of the reasons worth counting, *refusal (when given) names it
  // in a short snake_case word.
  // arrival's views and *resp must outlive the call.
  boost::asio::awaitable<bool> Handle(const Request& req, const Arrival& arrival, Response* resp,
                                      std::string_view* refusal = nullptr);

  // Codes this node issued that wait for approval (or for their agent's poll), expired and
  // denied ones left out.
  std::size_t PendingCount() const;

 private:
  // What this node knows of the codes it issued, for its bounds per source and network. A
  // denied code stays until it expires, so that its device learns of the denial; it no longer
  // holds a slot of its source or network. A decision or a poll made on another node is learnt
  // here when the device polls this node; until then the code holds its slot.
  using State = CodeState;
  struct Issued {
    Clock::time_point expires;
    State state = State::kPending;
    boost::asio::ip::address source;   // as SourceOf counts it
    boost::asio::ip::address network;  // as NetworkOf counts it
    std::uint64_t serial = 0;          // order of issue: lower is older
  };
  using IssuedMap = std::map<std::string, Issued>;  // by device key
  boost::asio::awaitable<Response> Init(const Request& req, const Arrival& arrival,
                                        std::string_view* refusal);
  // The bounds an init passes, with the lock held: a refusal, or nullopt with a slot taken for
  // key. *evicted is a code that made room and is to be removed from the store.
  std::optional<Response> Admit(const Request& req, const Arrival& arrival, const std::string& key,
                                std::string* evicted, std::string_view* refusal);
  boost::asio::awaitable<Response> Poll(const Request& req);
  boost::asio::awaitable<Response> Page(const Request& req, const Arrival& arrival, bool post,
                                        std::string_view* refusal);
  Response Form(const Request& req, Status status, std::string_view message,
                const std::string& typed);
  // The page after a code was typed: its device's details and the buttons to decide.
  boost::asio::awaitable<Response> Details(const Request& req, std::string typed);
  // Approve or deny the code of device (its key), as its details page offered; by is who
  // decided.
  boost::asio::awaitable<Response> Decide(const Request& req, const std::string& device,
                                          std::string_view decision, const std::string& by,
                                          const Arrival& arrival);
  // A refusal's log line, rate-limited, from outside the lock.
  void LogRefusal(const std::string& line);
  // What the page says when the store does not answer.
  Response StoreDown(const Request& req, const base::Error& err);
  // This node's record of a code, once the store told what became of it (nullopt: gone).
  void Learn(const std::string& key, std::optional<State> state);
  void DropExpired();
  void Erase(IssuedMap::iterator it);
  // Frees the code's slot in the counts per source and network.
  void Release(const Issued& code);
  // Until the first code of source (or of the network, when network) expires.
  Clock::duration UntilSlotFrees(const boost::asio::ip::address& source, bool network) const;

  std::shared_ptr<CodeStore> store_;
  // Requests come from connections on every loop: everything below is behind it. It is never
  // held across a call to the store.
  mutable std::mutex mu_;
  std::function<void(const std::string&)> on_token_;
  std::function<void(const std::string&, const std::string&)> on_paired_;
  Settings settings_;
  IssuedMap issued_;
  std::map<boost::asio::ip::address, std::size_t> pending_by_source_;
  std::map<boost::asio::ip::address, std::size_t> pending_by_network_;
  std::uint64_t next_serial_ = 0;
  // Makes room in a full table: false when every code is approved already. *evicted is the key
  // of the code that went.
  bool DropOldestOfHeaviest(std::string* evicted);
  SourceRate init_rate_;
  FormValues forms_;
  // Refusals are caused by peers at will: their log lines are rate-limited.
  base::LogLimiter refusal_log_{"Pairing: ", 20, 2};
};

}  // namespace tunnel::pairing
