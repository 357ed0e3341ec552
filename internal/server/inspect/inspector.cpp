/*
 * Serves the pages and JSON calls under /_inspect, where the holder of a token reads the requests
 * kept for a subdomain, sends one again or follows new ones live. Handle checks the host and
 * routes; the handler finds the session by its cookie and asks Locate whether this node or a peer
 * holds the subdomain. ListHere, GetHere and ReplayHere do the local work, and AnswerPeer calls
 * them for other nodes. Live updates go through Events, which makes a Feed whose Next yields one
 * chunk per call. Session maps are guarded by mu_, sign-in forms by forms_mu_.
 */
#include "internal/server/inspect/inspector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <boost/range/iterator_range.hpp>

#include "internal/base/async/deadline.hpp"
#include "internal/base/log_format.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"
#include "internal/net/join.hpp"
#include "internal/server/inspect/page_html.hpp"
#include "internal/server/state/state_file.hpp"

namespace tunnel::server {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {
// Also the Path of the cookie, so browsers send it with these pages and not with other paths.
constexpr std::string_view kPrefix = "/_inspect";
constexpr std::string_view kCookie = "tunnel_inspect";
// Live updates send a comment this often, so that proxies keep the connection and a browser
// gone away is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A replay's answer must be complete within this.
constexpr auto kReplayLimit = std::chrono::seconds(30);
// Of the events queued while a page was away, at most this many are sent at once.
constexpr std::size_t kMaxBurst = 200;

// Boost's string view made a standard one. Nothing is copied, so the request or response behind it
// must outlive the result.
std::string_view Sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// Sessions are known by the digest of their cookie: the server holds no cookie a reader of its
// memory could use.
std::string KeyOf(std::string_view cookie) {
  return TokenDigestOf(cookie);
}

// The path of a target, and one field of its query.
std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}
std::string QueryValue(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  return pairing::FormValue(target.substr(q + 1), name);
}
// Tells a field sent empty from one not sent at all: in a replay "body=" replaces the kept body,
// while a missing "body" keeps it. Names are compared as they stand, without decoding.
bool HasField(std::string_view body, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    // The second substr runs only after the name has matched, so its start lies within body. For
    // "body", the field "bodyx=1" fails at the equals sign.
    if (body.substr(pos, name.size()) == name && body.substr(pos + name.size(), 1) == "=") {
      return true;
    }
    const auto amp = body.find('&', pos);
    if (amp == std::string_view::npos) return false;
    pos = amp + 1;
  }
  return false;
}

// Looks through every Cookie line and gives the first match, or "" when there is none, which Find
// treats as no session.
std::string CookieValue(const Inspector::Request& req) {
  for (const auto& f : boost::make_iterator_range(req.equal_range(http::field::cookie))) {
    std::string_view v = Sv(f.value());
    while (!v.empty()) {
      const auto semi = v.find(';');
      std::string_view pair = v.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The length test comes first so that the character after the name exists; comparing it with
      // '=' keeps a longer cookie name with the same beginning from matching.
      if (pair.size() > kCookie.size() && pair.substr(0, kCookie.size()) == kCookie &&
          pair[kCookie.size()] == '=') {
        return std::string(pair.substr(kCookie.size() + 1));
      }
      // Without this, npos + 1 would wrap to 0 and the loop would never advance.
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return "";
}

// The answers carry session data and visitors' requests, hence no-store. prepare_payload must come
// after the body is set, since it takes Content-Length from it.
Inspector::Response Json(const Inspector::Request& req, http::status status, const json::value& v) {
  Inspector::Response resp{status, req.version()};
  resp.set(http::field::content_type, "application/json");
  resp.set(http::field::cache_control, "no-store");
  resp.body() = json::serialize(v);
  resp.prepare_payload();
  return resp;
}

// The same shape as ErrorBody, so a refusal made here reads like one passed on from another node.
Inspector::Response Error(const Inspector::Request& req, http::status status,
                          std::string_view why) {
  json::object o;
  o["error"] = why;
  return Json(req, status, o);
}

Inspector::Response NotFound(const Inspector::Request& req) {
  Inspector::Response resp{http::status::not_found, req.version()};
  resp.set(http::field::content_type, "text/plain; charset=utf-8");
  resp.body() = "not found\n";
  resp.prepare_payload();
  return resp;
}

// A 405 answer has to name the permitted method in Allow.
Inspector::Response WrongMethod(const Inspector::Request& req, std::string_view allow) {
  Inspector::Response resp{http::status::method_not_allowed, req.version()};
  resp.set(http::field::allow, allow);
  resp.set(http::field::content_type, "text/plain; charset=utf-8");
  resp.body() = "use " + std::string(allow) + "\n";
  resp.prepare_payload();
  return resp;
}

// The wall-clock time a request began, told from the steady clock it was timed by (reading the
// wall clock too for every request would cost the path a call for a field rarely looked at).
std::string Stamp(const HttpExchange& x) {
  // A request begun 90 seconds ago and asked about at 12:01:30 is stamped 12:00:00. If the wall
  // clock is set in between, the stamp moves with it.
  const auto ago = std::chrono::steady_clock::now() - x.began;
  return base::Rfc3339Utc(std::chrono::system_clock::now() -
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(ago));
}

// The list, the live events and Detail all use this object, so a field changed here changes in all
// three. The id must stay: LastId and Feed::Next read it back to know where to go on.
json::object Summary(const InspectRecord& r) {
  const HttpExchange& x = *r.x;
  json::object o;
  o["id"] = r.id;
  o["started"] = Stamp(x);
  // Fractions are cut off: 1999 microseconds give 1.
  o["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(x.ended - x.began).count();
  o["method"] = x.method;
  o["path"] = x.target;
  o["status"] = x.status;
  o["to_agent"] = x.request.wire;
  o["to_visitor"] = x.response.wire;
  o["end"] = NameOf(x.end);
  o["peer"] = r.peer;
  o["replay_of"] = r.replay_of;
  return o;
}

// Adds the heads and bodies to the summary. body_size and body_cut go along so that a reader can
// tell a body kept in part from a whole one.
json::object Detail(const InspectRecord& r) {
  json::object o = Summary(r);
  const HttpExchange& x = *r.x;
  o["request_head"] = x.request.head;
  // A body can be arbitrary bytes, which a JSON string cannot carry, hence Base64.
  o["request_body"] = base::Base64(x.request.body);
  o["request_body_size"] = x.request.body_size;
  o["request_body_cut"] = x.request.body_cut;
  o["response_head"] = x.response.head;
  o["response_body"] = base::Base64(x.response.body);
  o["response_body_size"] = x.response.body_size;
  o["response_body_cut"] = x.response.body_cut;
  return o;
}

constexpr std::string_view kNotYours = "This subdomain is not served with your token.";
// Another node's answer must come within this (a replay's: within the replay's limit and this).
constexpr auto kPeerLimit = std::chrono::seconds(5);
// Live updates of a subdomain another node serves are asked for this often.
constexpr auto kPeerPoll = std::chrono::seconds(1);

json::object ErrorBody(std::string_view why) {
  json::object o;
  o["error"] = why;
  return o;
}

// What a node asks the node that serves a subdomain; n is the id asked about, or the last id
// seen for a list.
json::object PeerQuery(std::string_view op, const std::string& digest, const std::string& sub,
                       std::uint64_t n) {
  json::object q;
  q["op"] = op;
  // The digest travels as hex, and AnswerPeer turns it back into bytes.
  q["digest"] = DigestToHex(digest);
  q["sub"] = sub;
  // AnswerPeer reads "after" for a list and "id" for the other operations, so one n fills both and
  // the caller need not say which it means.
  q["after"] = n;
  q["id"] = n;
  return q;
}

// The envelope that ParseAnswer opens on the asking node: the HTTP status beside the body it
// belongs to.
std::string PeerAnswerText(unsigned status, const json::value& body) {
  json::object o;
  o["status"] = status;
  o["body"] = body;
  return json::serialize(o);
}

// Parsed JSON holds a number as int64 whenever it fits, while one built here may be uint64, so
// both kinds must be read. An object without a usable id gives 0.
std::uint64_t IdOf(const json::object& summary) {
  const auto* id = summary.if_contains("id");
  return id != nullptr && id->is_uint64()  ? id->get_uint64()
         : id != nullptr && id->is_int64() ? static_cast<std::uint64_t>(id->get_int64())
                                           : 0;
}

// The page receives csrf here and has to send it back with a replay or a sign-out.
json::object SignedIn(const std::vector<std::string>& subdomains, const std::string& csrf) {
  json::object o;
  o["signed_in"] = true;
  json::array subs;
  for (const auto& s : subdomains) subs.emplace_back(s);
  o["subdomains"] = std::move(subs);
  o["csrf"] = csrf;
  return o;
}

// The form is left out when empty, as after a sign-out; the page then gets one from Me.
json::object SignedOut(const std::string& form) {
  json::object o;
  o["signed_in"] = false;
  if (!form.empty()) o["form"] = form;
  return o;
}

// The request to send again: the head as kept or edited (LF line ends made CRLF), its framing
// fields replaced by a Content-Length for the body sent; "" when the head is no request head.
std::string Rebuild(std::string_view head, std::string_view body, bool had_body) {
  std::string text;
  // "a\nb" becomes "a\r\nb", and a line feed that already has its CR is left alone, so a head kept
  // as received passes unchanged.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) text += '\r';
    text += head[i];
  }
  // Down to the request line and its fields, one per line.
  while (text.ends_with("\r\n")) text.resize(text.size() - 2);
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    if (first) {
      // An empty head ends here too: its single empty line has no space, so "" goes back and
      // ReplayHere answers 400.
      if (line.find(' ') == std::string_view::npos) return "";
      first = false;
    } else {
      const auto colon = line.find(':');
      // A blank line inside the head has no colon and is refused as well; otherwise the fields
      // after it would be sent as part of the body.
      if (colon == std::string_view::npos || colon == 0) return "";
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The old framing describes the body as it first came, perhaps in chunks or before an edit,
      // so it cannot be sent along with this one.
      if (name == "content-length" || name == "transfer-encoding") continue;
    }
    out += line;
    out += "\r\n";
    if (end == text.size()) break;
  }
  // The body "a=1" gets Content-Length: 3. A request that once had a body and is now sent with
  // none says 0 explicitly, while one that never had any gets no such field.
  if (!body.empty() || had_body) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}
}  // namespace

// Any answer that is not a 200 with a list gives an empty vector. A feed therefore takes a failing
// node for one with nothing new, and asks again later.
std::vector<json::object> SummariesOf(const Inspector::Answer& a) {
  std::vector<json::object> out;
  if (a.status != 200 || !a.body.is_object()) return out;
  const auto* list = a.body.as_object().if_contains("requests");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : list->as_array()) {
    if (v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

// Takes the last entry as the newest, so it depends on lists being ordered from oldest to newest.
// An empty list gives 0.
std::uint64_t LastId(const Inspector::Answer& a) {
  auto list = SummariesOf(a);
  return list.empty() ? 0 : IdOf(list.back());
}

Inspector::Answer Unreachable() {
  return {502, ErrorBody("The node serving this subdomain cannot be reached.")};
}

// Nothing is assumed about the text: broken JSON, a missing member or an odd status all turn into
// a 502 of our own, so callers get an Answer in every case.
Inspector::Answer ParseAnswer(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (!ec && v.is_object()) {
    const auto* status = v.as_object().if_contains("status");
    const auto* body = v.as_object().if_contains("body");
    if (status != nullptr && status->is_number() && body != nullptr) {
      const auto code = status->to_number<std::int64_t>(ec);
      // Reply casts the status to an HTTP status, so only 100 to 599 may pass. to_number has
      // already refused a fraction by setting ec.
      if (!ec && code >= 100 && code < 600) return {static_cast<unsigned>(code), *body};
    }
  }
  return {502, ErrorBody("The node serving this subdomain answered nonsense.")};
}

Inspector::Response Reply(const Inspector::Request& req, const Inspector::Answer& a) {
  return Json(req, static_cast<http::status>(a.status), a.body);
}

// Sessions.

InspectSessions::InspectSessions(std::chrono::seconds lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity) {}

// Returns the cookie, which is not stored, or "" when there was no random text to make it from. An
// empty token_digest is allowed: such a session waits for Bind to give it one.
std::string InspectSessions::Create(std::string token_digest, std::string device_key) {
  std::string cookie = pairing::RandomHex(32);
  std::string csrf = pairing::RandomHex(16);
  if (cookie.empty() || csrf.empty()) return "";
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Expired ones first, then the oldest when full: a crowd of sign-ins cannot grow memory.
  while (!expiry_.empty() && (expiry_.begin()->first <= now || by_key_.size() >= capacity_)) {
    // by_key_ goes first because the key is read from the expiry_ entry erased next. As each
    // session gets the same lifetime_, the earliest to expire is also the oldest.
    by_key_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
  Session s{std::move(token_digest), std::move(device_key), std::move(csrf), now + lifetime_};
  const std::string key = KeyOf(cookie);
  // Each session stands in both containers, ordered by expiry here and found by key below. They
  // must change together under mu_, or eviction would miss sessions.
  expiry_.emplace(s.expires, key);
  by_key_[key] = std::move(s);
  return cookie;
}

// Returns a copy, so the caller can use it after the lock is released; it does not see a later
// Bind or Remove.
std::optional<InspectSessions::Session> InspectSessions::Find(std::string_view cookie) {
  if (cookie.empty()) return std::nullopt;
  const std::string key = KeyOf(cookie);
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  // An expired session counts as absent, but its entry stays until Create clears it or Remove is
  // called.
  if (it->second.expires <= Clock::now()) return std::nullopt;
  return it->second;
}

void InspectSessions::Remove(std::string_view cookie) {
  const std::string key = KeyOf(cookie);
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  // Several sessions may expire at the same instant, so the key picks the right one in the range.
  // The by_key_ entry is erased last because its expiry time is needed for this search.
  auto range = expiry_.equal_range(it->second.expires);
  for (auto e = range.first; e != range.second; ++e) {
    if (e->second == key) {
      expiry_.erase(e);
      break;
    }
  }
  by_key_.erase(it);
}

// Completes the sessions SignInApprover began for a device, once its token is known. A session
// that already has a token keeps it, so a second call with another digest changes nothing there.
void InspectSessions::Bind(const std::string& device_key, const std::string& token_digest) {
  if (device_key.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& [key, s] : by_key_) {
    if (s.token_digest.empty() && s.device_key == device_key) s.token_digest = token_digest;
  }
}

// The inspector.

Inspector::Inspector(Settings settings, std::shared_ptr<InspectStore> store,
                     std::shared_ptr<Registry> registry)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      registry_(std::move(registry)),
      sessions_(settings_.session),
      forms_(1024, std::chrono::minutes(15)) {}

// The slash matters: "/_inspect/x" is ours, "/_inspector" is not. The path has to come without its
// query.
bool Inspector::Serves(std::string_view path) {
  return path == kPrefix || path.starts_with(std::string(kPrefix) + "/");
}

// Handle has no route for this path and would answer 404, so the caller must test for it and use
// Events.
bool Inspector::IsEvents(std::string_view path) {
  return path == "/_inspect/api/events";
}

// Builds the Set-Cookie value. Clearing uses the same name and Path as setting, since a browser
// replaces a cookie only when these agree; Max-Age=0 then drops it at once.
std::string Inspector::Cookie(const std::string& value, std::string_view scheme, bool clear) const {
  std::string c = std::string(kCookie) + "=" + value + "; Path=" + std::string(kPrefix) +
                  "; HttpOnly; SameSite=Strict; Max-Age=" +
                  (clear ? "0" : std::to_string(sessions_.lifetime().count()));
  // Not over plain HTTP, where browsers generally refuse a Secure cookie and the sign-in would be
  // lost.
  if (scheme == "https") c += "; Secure";
  return c;
}

// Checks the token again on each call, not just at sign-in. A session still waiting for Bind
// passes with an empty digest, and the methods below treat that as owning nothing.
std::optional<InspectSessions::Session> Inspector::SessionOf(const Request& req) {
  const std::string cookie = CookieValue(req);
  auto s = sessions_.Find(cookie);
  if (!s) return std::nullopt;
  // A revoked or expired token ends every sign-in made with it.
  if (!s->token_digest.empty() && !registry_->AcceptsDigest(s->token_digest)) {
    sessions_.Remove(cookie);
    return std::nullopt;
  }
  return s;
}

// Joins what is kept for the token with what its agents serve now, so a subdomain shows up before
// its first request and after its agent has left. The set sorts the names and drops duplicates.
std::vector<std::string> Inspector::SubdomainsHere(const std::string& digest) {
  if (digest.empty()) return {};
  std::set<std::string> subs = store_->SubdomainsOf(digest);
  for (const auto& agent : registry_->Agents()) {
    if (agent->token_digest == digest) subs.insert(agent->subdomain);
  }
  return {subs.begin(), subs.end()};
}

// Adds the names other nodes serve with this token. Without peers, or without a token, the local
// list is the whole answer.
asio::awaitable<std::vector<std::string>> Inspector::SubdomainsOf(std::string digest) {
  std::vector<std::string> here = SubdomainsHere(digest);
  if (!peers_ || digest.empty()) co_return here;
  std::set<std::string> all(here.begin(), here.end());
  for (auto& s : co_await peers_->ServedElsewhereWith(digest)) all.insert(std::move(s));
  co_return std::vector<std::string>(all.begin(), all.end());
}

// Gives one of three results: here is true, peer names another node, or neither is set and the
// caller refuses. Callers look at peer first and at here after that.
asio::awaitable<Inspector::Where> Inspector::Locate(std::string digest, std::string subdomain) {
  Where where;
  if (digest.empty() || subdomain.empty()) co_return where;
  // Served here: its requests are here. Served by another node with this token: they are
  // there. Else what is kept here from before, if anything.
  if (auto agent = registry_->Find(subdomain); agent && agent->token_digest == digest) {
    where.here = true;
    co_return where;
  }
  if (peers_) {
    auto [peer, owner_digest] = co_await peers_->OwnerOf(subdomain);
    // When the owner uses another token this falls through, so requests kept here from an earlier
    // time can still be read.
    if (!peer.empty() && owner_digest == digest) {
      where.peer = peer;
      co_return where;
    }
  }
  where.here = store_->SubdomainsOf(digest).count(subdomain) != 0;
  co_return where;
}

// Shared by the page's list, a peer's query and, through that, a feed on another node. The page
// passes 0 for after to start from the beginning.
Inspector::Answer Inspector::ListHere(const std::string& digest, const std::string& subdomain,
                                      std::uint64_t after) {
  json::array list;
  for (const auto& r : store_->List(subdomain, digest, after)) list.push_back(Summary(*r));
  json::object o;
  o["subdomain"] = subdomain;
  o["requests"] = std::move(list);
  return {200, o};
}

Inspector::Answer Inspector::GetHere(const std::string& digest, const std::string& subdomain,
                                     std::uint64_t id) {
  // The digest is part of the lookup, and a miss gives the same 404 whatever its cause.
  auto r = store_->Find(subdomain, digest, id);
  if (!r) return {404, ErrorBody("No such request is kept (any more).")};
  return {200, Detail(*r)};
}

// Finds the kept request, rebuilds its bytes, sends them through the agent and stores the outcome
// as a new exchange. An absent head or body means the kept one, while an empty one is taken as an
// edit. Arguments come by value because the coroutine suspends and must not depend on the caller's
// strings.
asio::awaitable<Inspector::Answer> Inspector::ReplayHere(std::string digest, std::string subdomain,
                                                         std::uint64_t id,
                                                         std::optional<std::string> head,
                                                         std::optional<std::string> body) {
  auto r = store_->Find(subdomain, digest, id);
  if (!r) co_return Answer{404, ErrorBody("No such request is kept (any more).")};
  // Part of a body would reach the service as if it were complete, so this is refused unless the
  // caller supplies a body.
  if (!body && r->x->request.body_cut) {
    co_return Answer{409, ErrorBody("Only the first part of this request's body was kept: edit "
                                    "the body to send it again.")};
  }
  std::string bytes = Rebuild(head ? *head : r->x->request.head, body ? *body : r->x->request.body,
                              r->x->request.body_size > 0);
  if (bytes.empty()) co_return Answer{400, ErrorBody("That is no request head.")};
  auto agent = registry_->Find(subdomain);
  // Kept requests outlive their agent, and the subdomain may meanwhile be served with another
  // token; the request must not go to that agent.
  if (!agent || agent->token_digest != digest) {
    co_return Answer{502, ErrorBody("No agent serves this subdomain with your token now.")};
  }
  std::string error;
  // error is written by a coroutine on the agent's executor. The reference holds because this
  // frame stays alive while it waits.
  std::unique_ptr<HttpExchange> x = co_await SendThrough(agent, std::move(bytes), error);
  if (!x) co_return Answer{502, ErrorBody(error)};
  // The last argument ties the new exchange to the one it repeats, and the returned id lets the
  // page open it.
  const std::uint64_t new_id = store_->Add(subdomain, digest, "replay", std::move(x), id);
  json::object o;
  o["id"] = new_id;
  co_return Answer{200, o};
}

// Needs peers_ to be set. Callers get here with a peer name from Locate, which fills it in only
// when there are peers.
asio::awaitable<Inspector::Answer> Inspector::Ask(std::string peer, json::object query,
                                                  std::chrono::steady_clock::duration limit) {
  std::optional<std::string> text = co_await peers_->Ask(peer, json::serialize(query), limit);
  if (!text) co_return Unreachable();
  co_return ParseAnswer(*text);
}

// The receiving end of Ask. It turns every outcome into an envelope, so the asking node gets a
// status even for text that is no JSON.
asio::awaitable<std::string> Inspector::AnswerPeer(std::string text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Stands unless one of the known operations below replaces it.
  Answer answer{400, ErrorBody("bad query")};
  if (!ec && v.is_object()) {
    const json::object& q = v.as_object();
    auto str = [&q](std::string_view key) -> std::string {
      const auto* p = q.if_contains(key);
      return p != nullptr && p->is_string() ? std::string(p->get_string()) : std::string();
    };
    // A missing, negative or non-integer value becomes 0, so a bad query cannot wrap around to a
    // huge id.
    auto num = [&q](std::string_view key) -> std::uint64_t {
      const auto* p = q.if_contains(key);
      if (p == nullptr) return 0;
      if (p->is_uint64()) return p->get_uint64();
      if (p->is_int64() && p->get_int64() >= 0) return static_cast<std::uint64_t>(p->get_int64());
      return 0;
    };
    // Hex that cannot be decoded leaves the digest empty.
    const std::string digest = DigestFromHex(str("digest")).value_or("");
    const std::string sub = str("sub");
    const std::string op = str("op");
    if (op == "list") {
      answer = ListHere(digest, sub, num("after"));
    } else if (op == "get") {
      answer = GetHere(digest, sub, num("id"));
    } else if (op == "replay") {
      std::optional<std::string> head, body;
      // contains keeps an empty edit apart from no edit, as HasField does for the page's own form.
      if (q.contains("head")) head = str("head");
      if (q.contains("body")) body = str("body");
      answer = co_await ReplayHere(digest, sub, num("id"), std::move(head), std::move(body));
    }
  }
  co_return PeerAnswerText(answer.status, answer.body);
}

// Tells the page where it stands, with status 200 in both cases: signed in with the subdomains and
// csrf, or signed out with a fresh form for SignIn.
asio::awaitable<Inspector::Response> Inspector::Me(const Request& req) {
  if (auto s = SessionOf(req)) {
    co_return Json(req, http::status::ok,
                   SignedIn(co_await SubdomainsOf(s->token_digest), s->csrf));
  }
  std::string form;
  {
    // The lock's block ends before the coroutine does, and nothing is awaited while it is held.
    std::lock_guard lock(forms_mu_);
    form = forms_.Issue(Sv(req[http::field::host]));
  }
  co_return Json(req, http::status::ok, SignedOut(form));
}

asio::awaitable<Inspector::Response> Inspector::Requests(const Request& req) {
  auto s = SessionOf(req);
  if (!s) co_return Error(req, http::status::forbidden, "Sign in first.");
  const std::string sub = QueryValue(Sv(req.target()), "sub");
  const Where where = co_await Locate(s->token_digest, sub);
  if (!where.peer.empty()) {
    // Passes the other node's status and body on to the page, so an error there appears as an
    // error here.
    co_return Reply(
        req, co_await Ask(where.peer, PeerQuery("list", s->token_digest, sub, 0), kPeerLimit));
  }
  if (!where.here) co_return Error(req, http::status::forbidden, kNotYours);
  co_return Reply(req, ListHere(s->token_digest, sub, 0));
}

asio::awaitable<Inspector::Response> Inspector::OneRequest(const Request& req) {
  auto s = SessionOf(req);
  if (!s) co_return Error(req, http::status::forbidden, "Sign in first.");
  const std::string sub = QueryValue(Sv(req.target()), "sub");
  // Text that is no number gives 0 and then goes through the ordinary lookup.
  const std::uint64_t id = std::strtoull(QueryValue(Sv(req.target()), "id").c_str(), nullptr, 10);
  const Where where = co_await Locate(s->token_digest, sub);
  if (!where.peer.empty()) {
    co_return Reply(
        req, co_await Ask(where.peer, PeerQuery("get", s->token_digest, sub, id), kPeerLimit));
  }
  if (!where.here) co_return Error(req, http::status::forbidden, kNotYours);
  co_return Reply(req, GetHere(s->token_digest, sub, id));
}

// Expects Handle to have run CheckPost already. The csrf value adds proof that the sender has read
// this session's data, which another site cannot do with the cookie alone.
asio::awaitable<Inspector::Response> Inspector::Replay(const Request& req) {
  auto s = SessionOf(req);
  if (!s) co_return Error(req, http::status::forbidden, "Sign in first.");
  if (pairing::FormValue(req.body(), "csrf") != s->csrf) {
    co_return Error(req, http::status::forbidden, "The replay did not come from this page.");
  }
  const std::string sub = pairing::FormValue(req.body(), "sub");
  const std::uint64_t id = std::strtoull(pairing::FormValue(req.body(), "id").c_str(), nullptr, 10);
  std::optional<std::string> head, body;
  if (HasField(req.body(), "head")) head = pairing::FormValue(req.body(), "head");
  if (HasField(req.body(), "body")) body = pairing::FormValue(req.body(), "body");
  const Where where = co_await Locate(s->token_digest, sub);
  if (!where.peer.empty()) {
    json::object q = PeerQuery("replay", s->token_digest, sub, id);
    if (head) q["head"] = *head;
    if (body) q["body"] = *body;
    // 35 seconds in all: the other node may spend its full 30 waiting for the service and still
    // needs time to answer.
    co_return Reply(req, co_await Ask(where.peer, std::move(q), kReplayLimit + kPeerLimit));
  }
  if (!where.here) co_return Error(req, http::status::forbidden, kNotYours);
  co_return Reply(req,
                  co_await ReplayHere(s->token_digest, sub, id, std::move(head), std::move(body)));
}

// Host first, then path, then method, so a wrong method is reported only for a path that exists.
// Each route returns on its own, and what is left over is not found.
asio::awaitable<Inspector::Response> Inspector::Handle(const Request& req,
                                                       std::string_view scheme) {
  const pairing::OwnNames names{settings_.base_domain, &settings_.host_names};
  // Never under a tenant's name: its pages must not be able to reach ours as their own.
  if (!pairing::IsOwnHost(Sv(req[http::field::host]), names)) co_return NotFound(req);
  const std::string_view path = PathOf(Sv(req.target()));
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  if (path == kPrefix || path == "/_inspect/") {
    if (!get) co_return WrongMethod(req, "GET");
    Response resp{http::status::ok, req.version()};
    resp.set(http::field::content_type, "text/html; charset=utf-8");
    resp.set(http::field::cache_control, "no-store");
    // Whatever is not named here is refused. Scripts and styles may be inline, calls go to our own
    // origin, and no page may frame this one; loading something from elsewhere would need a change
    // here.
    resp.set("Content-Security-Policy",
             "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
             "connect-src 'self'; img-src data:; frame-ancestors 'none'; form-action 'self'");
    // Says the same as frame-ancestors, for browsers that do not know that directive.
    resp.set("X-Frame-Options", "DENY");
    resp.set("X-Content-Type-Options", "nosniff");
    resp.set("Referrer-Policy", "no-referrer");
    resp.body() = std::string(InspectPageHtml());
    resp.prepare_payload();
    co_return resp;
  }
  if (path == "/_inspect/api/me") {
    if (!get) co_return WrongMethod(req, "GET");
    co_return co_await Me(req);
  }
  if (path == "/_inspect/api/requests") {
    if (!get) co_return WrongMethod(req, "GET");
    co_return co_await Requests(req);
  }
  if (path == "/_inspect/api/request") {
    if (!get) co_return WrongMethod(req, "GET");
    co_return co_await OneRequest(req);
  }
  if (path == "/_inspect/signin") {
    // SignIn and SignOut run CheckPost themselves.
    co_return post ? SignIn(req, scheme) : WrongMethod(req, "POST");
  }
  if (path == "/_inspect/signout") {
    co_return post ? SignOut(req, scheme) : WrongMethod(req, "POST");
  }
  if (path == "/_inspect/api/replay") {
    if (!post) co_return WrongMethod(req, "POST");
    // Done here because Replay does not do it.
    const pairing::Forgery f = pairing::CheckPost(req, scheme, names);
    if (f != pairing::Forgery::kNone) {
      co_return Error(req, http::status::forbidden, pairing::Explain(f));
    }
    co_return co_await Replay(req);
  }
  co_return NotFound(req);
}

// Checks the origin of the post, then the form, then the token, and only then makes a session, so
// a refused attempt takes no place among the sessions.
Inspector::Response Inspector::SignIn(const Request& req, std::string_view scheme) {
  const pairing::OwnNames names{settings_.base_domain, &settings_.host_names};
  const pairing::Forgery f = pairing::CheckPost(req, scheme, names);
  if (f != pairing::Forgery::kNone) return Error(req, http::status::forbidden, pairing::Explain(f));
  std::optional<std::string> redeemed;
  {
    std::lock_guard lock(forms_mu_);
    // The form is redeemed before the token is looked at, so a mistyped token needs a new form
    // from Me. The Host given has to go with the one the form was issued for.
    redeemed = forms_.Redeem(pairing::FormValue(req.body(), "form"), Sv(req[http::field::host]));
  }
  if (!redeemed) {
    return Error(req, http::status::forbidden,
                 "This sign-in form has expired or was used already: try again.");
  }
  const std::string digest = registry_->TokenDigest(pairing::FormValue(req.body(), "token"));
  if (digest.empty()) {
    return Error(req, http::status::forbidden, "This token is not accepted by this server.");
  }
  const std::string cookie = sessions_.Create(digest);
  if (cookie.empty()) return Error(req, http::status::internal_server_error, "no session");
  // Create returns just the cookie; the csrf value made with it has to be looked up.
  auto s = sessions_.Find(cookie);
  // Lists this node's subdomains without asking the peers, since this is no coroutine. Me gives
  // the full list.
  Response resp = Json(req, http::status::ok, SignedIn(SubdomainsHere(digest), s ? s->csrf : ""));
  resp.set(http::field::set_cookie, Cookie(cookie, scheme));
  return resp;
}

// Without a live session there is nothing to end, so csrf is not asked for; the answer is still
// 200 and clears the browser's stale cookie.
Inspector::Response Inspector::SignOut(const Request& req, std::string_view scheme) {
  const pairing::OwnNames names{settings_.base_domain, &settings_.host_names};
  const pairing::Forgery f = pairing::CheckPost(req, scheme, names);
  if (f != pairing::Forgery::kNone) return Error(req, http::status::forbidden, pairing::Explain(f));
  const std::string cookie = CookieValue(req);
  auto s = sessions_.Find(cookie);
  if (s && pairing::FormValue(req.body(), "csrf") != s->csrf) {
    return Error(req, http::status::forbidden, "The sign-out did not come from this page.");
  }
  if (s) sessions_.Remove(cookie);
  Response resp = Json(req, http::status::ok, SignedOut(""));
  resp.set(http::field::set_cookie, Cookie("", scheme, true));
  return resp;
}

// Signs a browser in before its token is known: the session carries device_key alone until Bind
// adds the token. Returns a Set-Cookie value, or "" when no session could be made.
std::string Inspector::SignInApprover(const std::string& device_key, std::string_view scheme) {
  const std::string cookie = sessions_.Create("", device_key);
  if (cookie.empty()) return "";
  return Cookie(cookie, scheme);
}

namespace {
// On the agent's loop, where its session and streams live.
asio::awaitable<std::unique_ptr<HttpExchange>> SendOnSession(std::shared_ptr<Agent> agent,
                                                             std::string bytes,
                                                             HttpFollower::Settings settings,
                                                             std::string* error) {
  auto opened = co_await agent->session->Open();
  std::shared_ptr<multiplex::Stream> stream = std::move(opened.first);
  if (opened.second) {
    *error = "The tunnel could not open a stream: " + opened.second.Message();
    co_return nullptr;
  }
  std::unique_ptr<HttpExchange> got;
  // Keeps the first exchange the follower completes and ignores later ones; filling got is also
  // what ends the read loop.
  HttpFollower follower(settings, [&got](std::unique_ptr<HttpExchange> x) {
    if (!got) got = std::move(x);
  });
  const auto ex = co_await asio::this_coro::executor;
  bool timed_out = false;
  // Resetting the stream makes the pending read or write fail, which is how the coroutine gets
  // going again. Reset is itself awaited, so it is spawned, with the stream held by a copy of its
  // pointer. timed_out only selects the message.
  base::Deadline deadline(ex, kReplayLimit, [&timed_out, stream, ex] {
    timed_out = true;
    asio::co_spawn(ex, stream->Reset(), [](std::exception_ptr) {});
  });
  auto w = co_await stream->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The follower sees just the bytes that were written, so to_agent does not count what a failed
  // write left behind.
  follower.FromClient(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), w.n));
  std::vector<std::uint8_t> buf(16384);
  // Ends as soon as the exchange is complete, since the service may keep the connection open
  // afterwards. A failed write skips the loop.
  while (!got && !w.err) {
    auto r = co_await stream->Read(buf);
    // Before the error check, because the last bytes may come together with the end of the stream.
    follower.FromServer(std::span<const std::uint8_t>(buf.data(), r.n));
    if (r.err) {
      // A response without a length is complete only if the stream ended cleanly, so the follower
      // is told which it was.
      follower.End(net::CleanEnd(r.err));
      break;
    }
  }
  if (!got) follower.End(false);
  // The callback refers to timed_out in this frame and must not run once the frame is gone.
  deadline.Disarm();
  co_await stream->Close();
  if (!got || got->end == ExchangeEnd::kNoResponse) {
    *error = timed_out ? "The local service did not answer in time."
                       : "The local service did not answer.";
    co_return nullptr;
  }
  co_return std::move(got);
}
}  // namespace

asio::awaitable<std::unique_ptr<HttpExchange>> Inspector::SendThrough(std::shared_ptr<Agent> agent,
                                                                      std::string bytes,
                                                                      std::string& error) {
  HttpFollower::Settings settings;
  // A replay is captured under the store's own body limit, and its memory is counted against the
  // store's budget.
  settings.capture = store_->limits().body_bytes;
  settings.budget = store_.get();
  // Copied first because agent is moved in the call below, where the order of the arguments is not
  // fixed.
  const auto ex = agent->ex;
  co_return co_await asio::co_spawn(
      ex, SendOnSession(std::move(agent), std::move(bytes), settings, &error), asio::use_awaitable);
}

// Live updates.

asio::awaitable<Inspector::Opened> Inspector::Events(const Request& req, asio::any_io_executor ex) {
  // Either refused or feed gets set, and the caller looks to see which.
  Opened out;
  const pairing::OwnNames names{settings_.base_domain, &settings_.host_names};
  // Handle is not on this path, so its checks of host and method are repeated.
  if (!pairing::IsOwnHost(Sv(req[http::field::host]), names)) {
    out.refused = NotFound(req);
    co_return out;
  }
  if (req.method() != http::verb::get) {
    out.refused = WrongMethod(req, "GET");
    co_return out;
  }
  auto s = SessionOf(req);
  if (!s) {
    out.refused = Error(req, http::status::forbidden, "Sign in first.");
    co_return out;
  }
  const std::string sub = QueryValue(Sv(req.target()), "sub");
  const Where where = co_await Locate(s->token_digest, sub);
  if (where.peer.empty() && !where.here) {
    out.refused = Error(req, http::status::forbidden, kNotYours);
    co_return out;
  }
  auto feed = std::make_unique<Feed>();
  // A plain pointer: the inspector has to outlive its feeds, whose destructor uses it too.
  feed->inspector_ = this;
  // Kept so that Next can look the session up again, as a stored copy would not notice a sign-out.
  feed->cookie_ = CookieValue(req);
  feed->subdomain_ = sub;
  feed->digest_ = s->token_digest;
  feed->peer_ = where.peer;
  feed->waiter_ = std::make_shared<InspectStore::Waiter>(ex);
  if (where.peer.empty()) {
    // From now on: what was kept before, the page has read.
    const auto kept = store_->List(sub, s->token_digest);
    feed->after_ = kept.empty() ? 0 : kept.back()->id;
    // A request added between the listing and this call is not lost: its id is beyond after_, and
    // Next lists before it waits.
    store_->Watch(sub, feed->waiter_);
  } else {
    Answer a = co_await Ask(where.peer, PeerQuery("list", s->token_digest, sub, 0), kPeerLimit);
    // If the other node could not be asked this is 0, and the feed begins with what that node has
    // kept.
    feed->after_ = LastId(a);
  }
  out.feed = std::move(feed);
  co_return out;
}

// Mirrors Events, which registers the waiter with the store only for a subdomain held here.
Inspector::Feed::~Feed() {
  if (inspector_ != nullptr && waiter_ && peer_.empty()) {
    inspector_->store_->Unwatch(subdomain_, waiter_);
  }
}

// Returns one chunk of the event stream per call, waiting until there is something to send. ""
// means the feed is over; it comes on the call after the signed_out event, so the page hears of
// the end first.
asio::awaitable<std::string> Inspector::Feed::Next() {
  if (over_) co_return "";
  auto last_sent = std::chrono::steady_clock::now();
  for (;;) {
    // The session is checked before every update: a sign-out, its expiry or its token's
    // revocation ends the feed.
    auto s = inspector_->sessions_.Find(cookie_);
    if (!s || s->token_digest != digest_ || !inspector_->registry_->AcceptsDigest(digest_)) {
      over_ = true;
      co_return "event: signed_out\ndata: {}\n\n";
    }
    std::vector<json::object> fresh;
    if (peer_.empty()) {
      // Armed before listing, so that a request arriving between the list and the wait still wakes
      // it. The other way round, it would sit until the next timeout.
      waiter_->Arm();
      for (const auto& r : inspector_->store_->List(subdomain_, digest_, after_)) {
        fresh.push_back(Summary(*r));
      }
    } else {
      // Another node holds them: asked again every second.
      Answer a = co_await inspector_->Ask(peer_, PeerQuery("list", digest_, subdomain_, after_),
                                          kPeerLimit);
      fresh = SummariesOf(a);
    }
    if (!fresh.empty()) {
      std::string text;
      // With 250 waiting, from is 50 and the last 200 are sent. The 50 older ones do not come
      // later, because after_ moves past them.
      const std::size_t from = fresh.size() > kMaxBurst ? fresh.size() - kMaxBurst : 0;
      for (std::size_t i = from; i < fresh.size(); ++i) {
        text += "event: request\ndata: " + json::serialize(fresh[i]) + "\n\n";
      }
      // max keeps the position from going back, for example when another node's entry has no id
      // and IdOf gives 0.
      after_ = std::max(after_, IdOf(fresh.back()));
      co_return text;
    }
    // News is looked for first, so a keepalive goes out only when there is none. A line beginning
    // with a colon is a comment that event stream readers skip.
    if (std::chrono::steady_clock::now() - last_sent >= kKeepAlive) co_return ": keepalive\n\n";
    // Here a new request ends the wait early. For another node nothing does, so the short interval
    // sets how soon the page sees it.
    co_await waiter_->Wait(peer_.empty() ? kKeepAlive : kPeerPoll);
  }
}

}  // namespace tunnel::server
