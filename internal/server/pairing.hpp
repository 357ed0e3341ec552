// The pairing side of the development server: device codes, a verification page where a person
// types the user code and approves, and the token handed to the polling agent once approved.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace tunnel::server {

struct PairingSettings {
  std::chrono::seconds interval{2};
  std::chrono::seconds lifetime{600};
  // Codes waiting for approval at once; anyone who reaches the server can ask for one, so
  // memory is bounded here and further requests are answered 503 until codes expire.
  std::size_t max_pending = 1024;
};

class Pairing {
 public:
  using Settings = PairingSettings;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Clock = std::chrono::steady_clock;

  // on_token receives every token handed out, so the control endpoint accepts it from then on.
  explicit Pairing(std::function<void(const std::string& token)> on_token, Settings s = {});

  // True when the target is one of the pairing paths; then *resp is the answer. scheme is
  // "http" or "https", as the verification address must be reachable by a browser.
  bool Handle(const Request& req, const std::string& scheme, Response* resp);

  std::size_t PendingCount() const { return by_device_.size(); }

 private:
  struct Code {
    std::string user_code;
    Clock::time_point expires;
    bool approved = false;
  };
  Response Init(const Request& req, const std::string& scheme);
  Response Poll(const Request& req);
  Response Page(const Request& req, bool post);
  void DropExpired();

  std::function<void(const std::string&)> on_token_;
  Settings settings_;
  std::map<std::string, Code> by_device_;       // device code -> state
  std::map<std::string, std::string> by_user_;  // user code -> device code
};

}  // namespace tunnel::server
