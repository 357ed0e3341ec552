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
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/pairing/csrf.hpp"
#include "internal/pairing/pairing_limits.hpp"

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

  // on_token receives every token handed out, so the control endpoint accepts it from then on.
  // It is called with the pairing's lock held: it must not call back into the pairing.
  explicit Pairing(std::function<void(const std::string& token)> on_token, Settings s = {});

  // How a request reached the server.
  struct Arrival {
    // The listener's, "http" or "https": the verification address must be reachable by a
    // browser, and with the Host header it is the origin the page was seen at.
    std::string_view scheme;
    boost::asio::ip::address peer;
    std::string_view base_domain;  // lower case
    // Whether peers other than loopback ones may approve codes.
    bool approve_remote = false;
  };

  // Whether path (without its query) is one of the pairing API's or the verification page's.
  static bool Serves(std::string_view path);

  // True when the target is one of the pairing paths; then *resp is the answer. When the answer
  // refuses the request for one of the reasons worth counting, *refusal (when given) names it
  // in a short snake_case word.
  bool Handle(const Request& req, const Arrival& arrival, Response* resp,
              std::string_view* refusal = nullptr);

  // Codes waiting for approval (or for their agent's poll), expired and denied ones left out.
  std::size_t PendingCount() const;

 private:
  // A denied code stays until it expires, so that its device learns of the denial; it no longer
  // holds a slot of its source or network.
  enum class State { kPending, kApproved, kDenied };
  struct Code {
    std::string user_code;
    Clock::time_point expires;
    State state = State::kPending;
    boost::asio::ip::address source;   // as SourceOf counts it
    boost::asio::ip::address network;  // as NetworkOf counts it
    std::uint64_t serial = 0;          // order of issue: lower is older
    // Shown to the person approving: the address the device asked from and when.
    boost::asio::ip::address peer;
    Clock::time_point asked;
    std::chrono::system_clock::time_point asked_at;
  };
  using CodeMap = std::map<std::string, Code>;
  Response Init(const Request& req, const Arrival& arrival, std::string_view* refusal);
  Response Poll(const Request& req);
  Response Page(const Request& req, const Arrival& arrival, bool post, std::string_view* refusal);
  Response Form(const Request& req, Status status, std::string_view message,
                const std::string& typed);
  // The page after a code was typed: its device's details and the buttons to decide.
  Response Details(const Request& req, std::string typed);
  // Approve or deny the code of device, as its details page offered; by is who decided.
  Response Decide(const Request& req, const std::string& device, std::string_view decision,
                  const std::string& by);
  void DropExpired();
  void Erase(CodeMap::iterator it);
  // Frees the code's slot in the counts per source and network.
  void Release(const Code& code);
  // Until the first code of source (or of the network, when network) expires.
  Clock::duration UntilSlotFrees(const boost::asio::ip::address& source, bool network) const;

  // Requests come from connections on every loop: everything below is behind it.
  mutable std::mutex mu_;
  std::function<void(const std::string&)> on_token_;
  Settings settings_;
  CodeMap by_device_;                           // device code -> state
  std::map<std::string, std::string> by_user_;  // user code -> device code
  std::map<boost::asio::ip::address, std::size_t> pending_by_source_;
  std::map<boost::asio::ip::address, std::size_t> pending_by_network_;
  std::uint64_t next_serial_ = 0;
  // Makes room in a full table: false when every code is approved already.
  bool DropOldestOfHeaviest();
  SourceRate init_rate_;
  FormValues forms_;
  // Refusals are caused by peers at will: their log lines are rate-limited.
  base::LogLimiter refusal_log_{"Pairing: ", 20, 2};
};

}  // namespace tunnel::pairing
