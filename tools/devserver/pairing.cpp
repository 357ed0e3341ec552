/*
 * Lets a device without a token obtain one through a person's approval in a browser. Init creates
 * a long device code and a short user code, Page approves the pairing when the user code is
 * submitted, and Poll hands the token to whoever holds the device code. Two maps share the state:
 * by_device_ holds the pairing itself and by_user_ leads from the user code to the device code, so
 * entries must be added and removed in both together. Handle routes a request to these steps after
 * dropping old codes.
 */
#include "tools/devserver/pairing.hpp"

#include <openssl/rand.h>

#include <cctype>

#include <boost/json.hpp>

namespace tunnel::devserver {
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {
// The result has two characters for each byte, high half first: 0xa7 becomes "a7", and 32 bytes
// give 64 characters.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Consonants only: no vowels means no accidental words, and no I/O to confuse with 1/0.
std::string RandomUserCode() {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  // The table has 20 letters, so the remainder is a valid index: byte 45 gives 45 % 20 = 5, the
  // letter H.
  for (unsigned char c : raw) out += kLetters[c % 20];
  return out;
}

// Covers element text and double-quoted attribute values. A single quote passes unchanged, so the
// result does not belong in a single-quoted attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// application/x-www-form-urlencoded value of one field.
std::string FormValue(std::string_view body, std::string_view name) {
  std::size_t pos = 0;
  // The bound is inclusive because a trailing '&' puts pos at body.size(), where substr still
  // yields an empty pair. The first field with the name wins; an absent field and an empty one
  // both give "".
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    std::string_view pair = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The '=' must follow the name directly, so "user_codes=x" is not taken for "user_code".
    if (pair.substr(0, name.size()) == name && pair.size() > name.size() && pair[name.size()] == '=') {
      std::string out;
      std::string_view v = pair.substr(name.size() + 1);
      // Decodes '+' to a space and %XX to one byte, so "bcdf%2Dghjk" gives "bcdf-ghjk". A '%'
      // without two hex digits after it is kept as it stands; checking the digits first also keeps
      // std::stoi from throwing.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "";
}

// Lets people type the code loosely: "bcdf-ghjk" and "BCDF GHJK" both become "BCDFGHJK", the form
// used as the key in by_user_. Anything but ASCII letters is dropped.
std::string NormalizeUserCode(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') out += c;
  }
  return out;
}

Pairing::Response Make(http::status status, const std::string& type, std::string body,
                       unsigned version) {
  Pairing::Response r{status, version};
  r.set(http::field::content_type, type);
  // Answers can carry device codes and tokens, which no cache should keep.
  r.set(http::field::cache_control, "no-store");
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body's assignment.
  r.prepare_payload();
  return r;
}

Pairing::Response Json(http::status status, const json::object& o, unsigned version) {
  return Make(status, "application/json", json::serialize(o), version);
}

// Both arguments are escaped here, so callers pass plain text. The code is put back into the
// field, letting the user correct a typing error.
std::string PageHtml(const std::string& message, const std::string& code) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Pair a device</title></head>\n"
         "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">\n"
         "<h1>Pair a device</h1>\n" +
         (message.empty() ? "" : "<p><strong>" + HtmlEscape(message) + "</strong></p>\n") +
         "<form method=\"post\" action=\"/device\">\n"
         "<label>Code shown by the agent: <input name=\"user_code\" value=\"" +
         HtmlEscape(code) +
         "\" autocomplete=\"off\" autofocus></label>\n"
         "<button type=\"submit\">Approve</button>\n</form>\n</body></html>\n";
}
}  // namespace

Pairing::Pairing(std::function<void(const std::string&)> on_token, Settings s)
    : on_token_(std::move(on_token)), settings_(s) {}

// Returns false, with resp untouched, when the path or its method is not one of these, leaving the
// answer to the caller. The query string plays no part in the match.
bool Pairing::Handle(const Request& req, const std::string& scheme, Response* resp) {
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  // No timer clears old codes; they go when the next request of any kind arrives, before it looks
  // anything up.
  DropExpired();
  if (path == "/api/auth/device/init" && req.method() == http::verb::post) {
    *resp = Init(req, scheme);
  } else if (path == "/api/auth/device/poll" && req.method() == http::verb::post) {
    *resp = Poll(req);
  } else if (path == "/device" && (req.method() == http::verb::get || req.method() == http::verb::post)) {
    *resp = Page(req, req.method() == http::verb::post);
  } else {
    return false;
  }
  return true;
}

void Pairing::DropExpired() {
  auto now = Clock::now();
  for (auto it = by_device_.begin(); it != by_device_.end();) {
    // Keep expired codes a little longer so their poller learns "expired_token".
    if (it->second.expires + settings_.lifetime < now) {
      // With a lifetime of 600 s, a code expires at 600 s and is dropped once 1200 s have passed.
      // The user code is read from the entry, so this erase comes before the entry's own.
      by_user_.erase(it->second.user_code);
      it = by_device_.erase(it);
    } else {
      ++it;
    }
  }
}

Pairing::Response Pairing::Init(const Request& req, const std::string& scheme) {
  std::string device = RandomHex(32);
  std::string user;
  // A user code still in use is drawn again; reusing it would redirect by_user_ from the earlier
  // device to this one.
  do {
    user = RandomUserCode();
  } while (by_user_.count(user) != 0);
  by_device_[device] = Code{user, Clock::now() + settings_.lifetime, false, ""};
  by_user_[user] = device;
  // The link repeats the Host the agent used, so it names the server by an address known to the
  // agent; without a Host it falls back to localhost.
  std::string host(req[http::field::host]);
  json::object o;
  o["device_code"] = device;
  o["user_code"] = user;
  o["verification_uri"] = scheme + "://" + (host.empty() ? "localhost" : host) + "/device";
  o["interval"] = settings_.interval.count();
  o["expires_in"] = settings_.lifetime.count();
  return Json(http::status::ok, o, req.version());
}

Pairing::Response Pairing::Poll(const Request& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  // Points into v, so v must outlive every use of it below.
  const json::string* device = nullptr;
  if (!ec && v.is_object()) {
    if (auto* p = v.as_object().if_contains("device_code"); p && p->is_string()) device = &p->get_string();
  }
  json::object o;
  if (device == nullptr) {
    o["error"] = "invalid_request";
    return Json(http::status::bad_request, o, req.version());
  }
  auto it = by_device_.find(std::string(*device));
  if (it == by_device_.end()) {
    o["error"] = "invalid_grant";
    return Json(http::status::bad_request, o, req.version());
  }
  // Expiry is tested before approval: an approved code that was not collected in time gives
  // "expired_token", not the token.
  if (Clock::now() >= it->second.expires) {
    o["error"] = "expired_token";
    return Json(http::status::bad_request, o, req.version());
  }
  if (!it->second.approved) {
    o["status"] = "pending";
    o["error"] = "authorization_pending";
    return Json(http::status::bad_request, o, req.version());
  }
  o["status"] = "approved";
  o["token"] = it->second.token;
  // The codes are spent: a second poll with them learns nothing more.
  by_user_.erase(it->second.user_code);
  // Comes last, as the iterator supplied the token and the user code used above.
  by_device_.erase(it);
  return Json(http::status::ok, o, req.version());
}

Pairing::Response Pairing::Page(const Request& req, bool post) {
  if (!post) return Make(http::status::ok, "text/html; charset=utf-8", PageHtml("", ""), req.version());
  std::string code = NormalizeUserCode(FormValue(req.body(), "user_code"));
  auto it = by_user_.find(code);
  // Each key in by_user_ has its entry in by_device_, so the operator[] finds one and does not
  // create an empty pairing.
  if (it == by_user_.end() || Clock::now() >= by_device_[it->second].expires) {
    return Make(http::status::bad_request, "text/html; charset=utf-8",
                PageHtml("Unknown or expired code. Check the code the agent printed.", code), req.version());
  }
  Code& c = by_device_[it->second];
  // Submitting the form twice shows the same page but makes no second token and does not call
  // on_token_ again.
  if (!c.approved) {
    c.approved = true;
    c.token = RandomHex(32);
    // Announced during approval, so the receiver knows the token before a poll can hand it to the
    // agent.
    on_token_(c.token);
  }
  return Make(http::status::ok, "text/html; charset=utf-8",
              "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Device paired</title></head>"
              "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\"><h1>Device approved</h1>"
              "<p>The agent receives its token at its next poll. You can close this page.</p></body></html>\n",
              req.version());
}

}  // namespace tunnel::devserver
