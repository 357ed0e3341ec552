/*
 * Talks to etcd through its JSON interface: an operation builds a JSON object, posts it over
 * HTTP/1.1 and picks its result out of the JSON answer. Every operation goes through Call, which
 * moves the work to the client's executor; there Exchange picks an idle or new connection, Send
 * makes one round trip and Decode turns the answer into a value or an error. One deadline covers
 * all the attempts of a request. Keys and values travel as base64 and 64-bit numbers as decimal
 * strings. Concurrent calls share the idle connections and the preferred endpoint under a mutex.
 */
#include "internal/etcd/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/async/deadline.hpp"
#include "internal/base/text.hpp"

namespace tunnel::etcd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {
// Failures come back as an error code in the tuple instead of an exception, so the code after each
// such await has to look at it.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Idle connections kept for reuse; more are opened when more requests are in flight at once,
// and closed once they are done.
constexpr std::size_t kMaxIdle = 4;
// A prefix read answers with every key under it: generous, but bounded.
constexpr std::uint64_t kMaxResponse = 64 * 1024 * 1024;

// Takes the standard and the URL-safe alphabet alike. '=' is no digit, so padding must be stripped
// before.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Padding is optional; nullopt when the text is not base64.
std::optional<std::string> Unbase64(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int d = Base64Digit(c);
    if (d < 0) return std::nullopt;
    // The mask only sheds bits already written out; at most 12 are pending at a time.
    acc = (acc << 6 | static_cast<unsigned>(d)) & 0xffffff;
    bits += 6;
    // "TQ" gives 19 and 16, so acc is 0x4D0 with 12 bits: the upper 8 are 'M', and the 4 left over
    // are dropped at the end.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

// The first key after every key that starts with prefix: etcd's range_end for a prefix. A
// prefix of nothing but 0xff bytes (or none at all) has no such key: "\0" means to the end.
std::string PrefixEnd(std::string_view prefix) {
  // "ab" becomes "ac". A trailing 0xff cannot be raised, so it is removed and the byte before it
  // is raised instead: "a\xff" becomes "b".
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) != 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Built by count, since a "\0" literal would give an empty string.
  return std::string(1, '\0');
}

// 64-bit numbers come as strings; numbers are taken too. Absent means the default, 0.
std::int64_t Int(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_string()) {
    const json::string& s = v->get_string();
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string has to be a number: "12x" reads as 0, just like a missing field.
    if (ec == std::errc() && ptr == s.data() + s.size()) return n;
  }
  return 0;
}

// A missing field, one that is no string and one that is not base64 all read as empty, so callers
// cannot tell these apart from an empty value.
std::string Bytes(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return {};
  return Unbase64(v->get_string()).value_or(std::string());
}

// Returns a reference into o, which must outlive it. The fallback is static so that the reference
// stays good when the member is missing, and lookups can be chained without checks.
const json::object& Object(const json::object& o, std::string_view name) {
  static const json::object kEmpty;
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

// Keeps etcd's order and skips entries that are not objects; no "kvs" at all gives an empty list,
// which is how a read without matches looks.
std::vector<KeyValue> Kvs(const json::object& o) {
  std::vector<KeyValue> out;
  const json::value* kvs = o.if_contains("kvs");
  if (kvs == nullptr || !kvs->is_array()) return out;
  for (const json::value& v : kvs->get_array()) {
    if (!v.is_object()) continue;
    const json::object& kv = v.get_object();
    out.push_back({Bytes(kv, "key"), Bytes(kv, "value"), Int(kv, "create_revision"),
                   Int(kv, "mod_revision"), Int(kv, "version"), Int(kv, "lease")});
  }
  return out;
}

// What is left until deadline, at least a little: a Deadline of zero would mean no limit.
std::chrono::steady_clock::duration Left(std::chrono::steady_clock::time_point deadline) {
  return std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                       std::chrono::milliseconds(1));
}

// Gives 0 when the header or its revision is missing.
std::int64_t Revision(const json::object& o) {
  return Int(Object(o, "header"), "revision");
}

json::object RangeRequest(const std::string& key, bool prefix, std::int64_t min_mod_revision) {
  json::object o;
  // An empty key with prefix is every key: etcd reads that as from "\0" to the end.
  o["key"] = base::Base64(prefix && key.empty() ? std::string(1, '\0') : key);
  // range_end is exclusive: prefix "a" asks for the keys from "a" up to, but without, "b". Without
  // range_end only the exact key matches.
  if (prefix) o["range_end"] = base::Base64(PrefixEnd(key));
  if (min_mod_revision > 0) o["min_mod_revision"] = std::to_string(min_mod_revision);
  return o;
}

json::object PutRequest(const std::string& key, const std::string& value, std::int64_t lease) {
  json::object o;
  o["key"] = base::Base64(key);
  o["value"] = base::Base64(value);
  // Lease 0 stands for no lease and is left out.
  if (lease != 0) o["lease"] = std::to_string(lease);
  return o;
}

json::object DeleteRequest(const std::string& key, bool prefix) {
  json::object o;
  // An empty key with prefix covers the whole key space, so this request then deletes every key.
  o["key"] = base::Base64(prefix && key.empty() ? std::string(1, '\0') : key);
  if (prefix) o["range_end"] = base::Base64(PrefixEnd(key));
  return o;
}

json::object CompareJson(const Compare& c) {
  json::object o;
  o["key"] = base::Base64(c.key);
  const char* result = "EQUAL";
  switch (c.result) {
    case Compare::Result::kEqual: result = "EQUAL"; break;
    case Compare::Result::kNotEqual: result = "NOT_EQUAL"; break;
    case Compare::Result::kGreater: result = "GREATER"; break;
    case Compare::Result::kLess: result = "LESS"; break;
  }
  o["result"] = result;
  // Used by every target except kValue, which compares c.value instead.
  const std::string n = std::to_string(c.number);
  switch (c.target) {
    case Compare::Target::kVersion:
      o["target"] = "VERSION";
      o["version"] = n;
      break;
    case Compare::Target::kCreateRevision:
      o["target"] = "CREATE";
      o["create_revision"] = n;
      break;
    case Compare::Target::kModRevision:
      o["target"] = "MOD";
      o["mod_revision"] = n;
      break;
    case Compare::Target::kValue:
      o["target"] = "VALUE";
      o["value"] = base::Base64(c.value);
      break;
    case Compare::Target::kLease:
      o["target"] = "LEASE";
      o["lease"] = n;
      break;
  }
  return o;
}

json::object OpJson(const Op& op) {
  json::object o;
  switch (op.kind) {
    // A read inside a transaction has no lower bound on the revision: 0 leaves that field out.
    case Op::Kind::kRange: o["request_range"] = RangeRequest(op.key, op.prefix, 0); break;
    case Op::Kind::kPut: o["request_put"] = PutRequest(op.key, op.value, op.lease); break;
    case Op::Kind::kDelete: o["request_delete_range"] = DeleteRequest(op.key, op.prefix); break;
  }
  return o;
}

struct Endpoint {
  std::string text;  // as given, for messages
  std::string host;
  std::string port;
};

// "http://host:port", the host a name, an IPv4 address or a bracketed IPv6 one.
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  // One closing slash is tolerated; any further slash would mean a path, which is refused.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:2379" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // ":2379" remains for the port.
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    port = rest.substr(1);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The ptr test refuses trailing characters such as "2379x". Connect relies on the range 1 to
  // 65535 when it narrows the port to an unsigned short.
  if (host.empty() || port.empty() || ec != std::errc() || ptr != port.data() + port.size() ||
      n == 0 || n > 65535) {
    return std::nullopt;
  }
  return Endpoint{std::string(text), std::string(host), std::string(port)};
}

// Has to be owned by a shared_ptr, as Make arranges, because Call uses shared_from_this. The mutex
// is taken only in short plain functions and is not held across a co_await, where another
// coroutine could block the thread on it.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, std::vector<Endpoint> endpoints,
             std::chrono::milliseconds timeout)
      : ex_(std::move(ex)), endpoints_(std::move(endpoints)), timeout_(timeout) {}

  asio::awaitable<Result<std::int64_t>> Grant(std::chrono::seconds ttl) override {
    json::object req;
    // No ID is sent, so etcd picks one and returns it.
    req["TTL"] = std::to_string(ttl.count());
    auto [v, err] = co_await Call("/v3/lease/grant", std::move(req));
    if (err) co_return Result<std::int64_t>{0, err};
    co_return Result<std::int64_t>{Int(v, "ID"), {}};
  }

  asio::awaitable<Result<std::int64_t>> KeepAlive(std::int64_t lease) override {
    json::object req;
    req["ID"] = std::to_string(lease);
    auto [v, err] = co_await Call("/v3/lease/keepalive", std::move(req));
    if (err) co_return Result<std::int64_t>{0, err};
    // A lease that is gone answers without a TTL, which reads as 0.
    co_return Result<std::int64_t>{Int(Object(v, "result"), "TTL"), {}};
  }

  asio::awaitable<base::Error> Revoke(std::int64_t lease) override {
    json::object req;
    req["ID"] = std::to_string(lease);
    auto [v, err] = co_await Call("/v3/lease/revoke", std::move(req));
    // gRPC's NotFound: the lease expired or was revoked already, which is what was asked.
    if (err && err.Kind() == std::error_code(5, GrpcCategory())) co_return base::Error();
    co_return err;
  }

  asio::awaitable<Result<std::vector<KeyValue>>> Get(std::string key, bool prefix,
                                                     std::int64_t min_mod_revision) override {
    auto [v, err] = co_await Call("/v3/kv/range", RangeRequest(key, prefix, min_mod_revision));
    if (err) co_return Result<std::vector<KeyValue>>{{}, err};
    co_return Result<std::vector<KeyValue>>{Kvs(v), {}};
  }

  asio::awaitable<Result<std::int64_t>> Put(std::string key, std::string value,
                                            std::int64_t lease) override {
    auto [v, err] = co_await Call("/v3/kv/put", PutRequest(key, value, lease));
    if (err) co_return Result<std::int64_t>{0, err};
    // The store's revision from the answer's header, not the version of the key.
    co_return Result<std::int64_t>{Revision(v), {}};
  }

  asio::awaitable<Result<std::int64_t>> Delete(std::string key, bool prefix) override {
    auto [v, err] = co_await Call("/v3/kv/deleterange", DeleteRequest(key, prefix));
    if (err) co_return Result<std::int64_t>{0, err};
    // A key that did not exist is no error: the count is then absent and reads as 0.
    co_return Result<std::int64_t>{Int(v, "deleted"), {}};
  }

  asio::awaitable<Result<TxnResult>> Txn(std::vector<Compare> compares, std::vector<Op> success,
                                         std::vector<Op> failure) override {
    json::object req;
    // Each array is filled before the next member is added to req, because an insertion may move
    // the members and leave an earlier reference dangling.
    json::array& c = req["compare"].emplace_array();
    for (const Compare& cmp : compares) c.push_back(CompareJson(cmp));
    json::array& s = req["success"].emplace_array();
    for (const Op& op : success) s.push_back(OpJson(op));
    json::array& f = req["failure"].emplace_array();
    for (const Op& op : failure) f.push_back(OpJson(op));
    auto [v, err] = co_await Call("/v3/kv/txn", std::move(req));
    if (err) co_return Result<TxnResult>{{}, err};
    TxnResult out;
    const json::value* ok = v.if_contains("succeeded");
    // A false value may be left out of the answer, so absence counts as a failed comparison.
    out.succeeded = ok != nullptr && ok->is_bool() && ok->get_bool();
    out.revision = Revision(v);
    // etcd runs only one of the two lists, and its responses follow that list's order.
    const std::vector<Op>& ran = out.succeeded ? success : failure;
    const json::value* responses = v.if_contains("responses");
    const json::array* list =
        responses != nullptr && responses->is_array() ? &responses->get_array() : nullptr;
    // ranges gets one entry for each operation that ran, empty for puts and deletes, so indexes
    // line up: after {put, range} the keys read are in ranges[1].
    for (std::size_t i = 0; i < ran.size(); ++i) {
      const bool range = ran[i].kind == Op::Kind::kRange;
      if (range && list != nullptr && i < list->size() && (*list)[i].is_object()) {
        out.ranges.push_back(Kvs(Object((*list)[i].get_object(), "response_range")));
      } else {
        out.ranges.emplace_back();
      }
    }
    co_return Result<TxnResult>{std::move(out), {}};
  }

 private:
  // The gRPC status code etcd puts in "code", kept as the error's kind (5 is NotFound).
  static const std::error_category& GrpcCategory() {
    struct Category : std::error_category {
      const char* name() const noexcept override { return "etcd"; }
      std::string message(int code) const override { return "grpc code " + std::to_string(code); }
    };
    // One shared instance, because error categories are compared by address; the NotFound test in
    // Revoke would fail against a second one.
    static const Category category;
    return category;
  }

  struct Reply {
    json::object value;
    base::Error err;
  };

  // Remembers which endpoint the socket leads to, for the Host header, for messages and for
  // GiveBack.
  struct Connection {
    std::size_t endpoint = 0;
    tcp::socket socket;
  };

  // Runs the request on the client's own executor, where its connections live, whichever loop
  // asked.
  asio::awaitable<Reply> Call(std::string_view path, json::object body) {
    // Path and body are handed over as strings of their own, so the request does not depend on the
    // caller's views while it runs on the other executor.
    co_return co_await asio::co_spawn(
        ex_, Exchange(shared_from_this(), std::string(path), json::serialize(body)),
        asio::use_awaitable);
  }

  std::optional<Connection> TakeIdle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    // Takes the one given back last: it has been idle for the shortest time, so etcd is least
    // likely to have closed it. Once taken, it belongs to this request alone.
    Connection c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  void GiveBack(Connection c) {
    std::lock_guard lock(mu_);
    // The endpoint that answered last is tried first next time.
    preferred_ = c.endpoint;
    // With the list full, c is destroyed on return, which closes the socket.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  std::size_t Preferred() {
    std::lock_guard lock(mu_);
    return preferred_;
  }

  std::string Where(std::size_t endpoint) const { return "etcd at " + endpoints_[endpoint].text; }

  // Returns an open socket, or nullopt with err filled in. err is left as it was on success.
  asio::awaitable<std::optional<tcp::socket>> Connect(
      std::size_t endpoint, std::chrono::steady_clock::time_point deadline, base::Error& err) {
    const auto left = [deadline] { return Left(deadline); };
    const Endpoint& ep = endpoints_[endpoint];
    tcp::socket socket(ex_);
    boost::system::error_code ec;
    tcp::resolver::results_type addresses;
    // A numeric address needs no lookup. If parsing fails, the error only selects the resolver
    // branch, where ec is overwritten.
    if (auto address = asio::ip::make_address(ep.host, ec); !ec) {
      addresses = tcp::resolver::results_type::create(
          tcp::endpoint(address, static_cast<unsigned short>(std::stoi(ep.port))), ep.host,
          ep.port);
    } else {
      tcp::resolver resolver(ex_);
      // Lives only in this block, so it is gone before the connect step sets its own limit. That
      // one calls left() again, so time spent on the lookup is not granted twice.
      base::Deadline limit(ex_, left(), [&resolver] { resolver.cancel(); });
      std::tie(ec, addresses) = co_await resolver.async_resolve(ep.host, ep.port, kUse);
      if (ec) {
        err = base::Error(Where(endpoint) + ": cannot resolve " + ep.host + ": " + ec.message());
        co_return std::nullopt;
      }
    }
    // Closing the socket is what makes the pending connect return; Fired then tells a timeout from
    // a refusal by the peer.
    base::Deadline limit(ex_, left(), [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, addresses, kUse);
    if (ec) {
      err = base::Error(Where(endpoint) + ": " +
                        (limit.Fired() ? std::string("connection timed out") : ec.message()));
      co_return std::nullopt;
    }
    // Keeps small requests from waiting to be merged with later data. The error is not looked at,
    // as the connection works without the option.
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
  }

  // One request and its answer over a connection. sent_nothing_back: the connection failed
  // before a byte of the answer came, and not for want of time (on a reused connection, that is
  // etcd having closed it while it was idle).
  struct Attempt {
    bool sent_nothing_back = false;
    base::Error err;
    http::response<http::string_body> response;
  };

  asio::awaitable<Attempt> Send(Connection& conn, const http::request<http::string_body>& req,
                                std::chrono::steady_clock::time_point deadline) {
    Attempt a;
    // Covers the write and the read together and ends with this function, so it cannot close a
    // connection that has gone back to the idle list. conn must stay in place until then.
    base::Deadline limit(ex_, Left(deadline), [&conn] {
      boost::system::error_code ignored;
      conn.socket.close(ignored);
    });
    auto [wec, wn] = co_await http::async_write(conn.socket, req, kUse);
    if (!wec) {
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      // Replaces the parser's smaller default; a longer body makes the read fail.
      parser.body_limit(kMaxResponse);
      auto [rec, rn] = co_await http::async_read(conn.socket, buffer, parser, kUse);
      if (!rec) {
        a.response = parser.release();
        co_return a;
      }
      // A single byte of an answer, or the deadline passing, rules out a resend.
      a.sent_nothing_back = rn == 0 && !limit.Fired();
      // Carries the read error to the shared message below.
      wec = rec;
    } else {
      a.sent_nothing_back = !limit.Fired();
    }
    // Only a timeout gets a kind, so a caller can tell it from other connection failures; those
    // carry just the text.
    a.err = base::Error(
        Where(conn.endpoint) + ": " +
            (limit.Fired() ? "no answer within " + std::to_string(timeout_.count()) + " ms"
                           : wec.message()),
        limit.Fired() ? base::make_error_code(base::Errc::kTimeout) : std::error_code());
    co_return a;
  }

  // self keeps the client alive while the request runs, whatever becomes of the caller.
  asio::awaitable<Reply> Exchange(std::shared_ptr<ClientImpl> self, std::string path,
                                  std::string body) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();

    base::Error last;
    // A kept-alive connection may have been closed by etcd while idle: a request it drops
    // without a word is sent again on a fresh one. A fresh one that cannot be opened moves on
    // to the next endpoint; any other failure is the answer, since etcd may have acted on it.
    const std::size_t first = Preferred();
    // Only fresh connections count as tries. With three endpoints and first = 2 the order is 2, 0,
    // 1, while a stale idle connection costs no turn: TakeIdle has already removed it from the
    // list.
    for (std::size_t tried = 0; tried < endpoints_.size();) {
      std::optional<Connection> conn = TakeIdle();
      const bool reused = conn.has_value();
      if (!reused) {
        const std::size_t endpoint = (first + tried) % endpoints_.size();
        ++tried;
        // Checked before opening anything; last then still holds the failure of an earlier
        // endpoint, if there was one.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::optional<tcp::socket> socket = co_await Connect(endpoint, deadline, last);
        if (!socket) continue;
        conn.emplace(Connection{endpoint, std::move(*socket)});
      }
      // Set again for each attempt, because the next connection may lead to another endpoint.
      req.set(http::field::host,
              endpoints_[conn->endpoint].host + ":" + endpoints_[conn->endpoint].port);
      Attempt a = co_await Send(*conn, req, deadline);
      if (a.err) {
        if (reused && a.sent_nothing_back) continue;
        co_return Reply{{}, a.err};
      }
      // Decoded before conn is moved away. An error reported by etcd itself does not spoil the
      // connection, so it is given back in that case too.
      Reply reply = Decode(conn->endpoint, a.response);
      if (a.response.keep_alive()) GiveBack(std::move(*conn));
      co_return reply;
    }
    // No connect failed, so time ran out before a fresh connection was tried; first is named
    // because it would have been the next one.
    if (!last) {
      last = base::Error(
          Where(first) + ": no answer within " + std::to_string(timeout_.count()) + " ms",
          base::make_error_code(base::Errc::kTimeout));
    }
    co_return Reply{{}, last};
  }

  Reply Decode(std::size_t endpoint, const http::response<http::string_body>& resp) const {
    // A streamed answer (keepalive) may hold more than one message: the first one is the answer.
    json::parser parser;
    boost::system::error_code ec;
    // write_some stops after one complete value, where write would report the following message as
    // an error.
    parser.write_some(resp.body(), ec);
    json::value v;
    if (!ec) v = parser.release();
    // The status alone does not decide: a 200 whose body holds "error" is a failure as well.
    if (resp.result() != http::status::ok || !v.is_object() || v.get_object().contains("error")) {
      std::string message;
      int code = 0;
      if (v.is_object()) {
        const json::object& o = v.get_object();
        // Unary calls: {"error": text, "code": n, "message": text}; streamed ones nest it.
        const json::value* e = o.if_contains("error");
        const json::object& fields = e != nullptr && e->is_object() ? e->get_object() : o;
        if (const json::value* m = fields.if_contains("message"); m && m->is_string()) {
          message = m->get_string();
        } else if (e != nullptr && e->is_string()) {
          message = e->get_string();
        }
        // The nested form may name the status "grpc_code"; without it "code" is read. A missing
        // code stays 0.
        code = static_cast<int>(Int(fields, fields.contains("grpc_code") ? "grpc_code" : "code"));
      }
      if (message.empty()) {
        // A body without a usable message is quoted up to 200 bytes, which keeps a long error page
        // out of the logs: "HTTP 502: " and the start of the page.
        std::string text = resp.body().substr(0, 200);
        message = "HTTP " + std::to_string(resp.result_int()) + (text.empty() ? "" : ": " + text);
      }
      // Code 0 gives an error without a kind; otherwise the kind is what Revoke compares with 5.
      return Reply{
          {},
          base::Error(Where(endpoint) + ": " + message,
                      code != 0 ? std::error_code(code, GrpcCategory()) : std::error_code())};
    }
    return Reply{std::move(v.get_object()), {}};
  }

  asio::any_io_executor ex_;
  // Constant after construction, so it is read without the lock; connections and preferred_ refer
  // to it by index.
  const std::vector<Endpoint> endpoints_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards what follows: calls come from every loop
  std::vector<Connection> idle_;
  std::size_t preferred_ = 0;
};

}  // namespace

// Checks the options without contacting etcd, so a client can be made while etcd is down. One
// malformed endpoint refuses the whole list, and the message names it.
Result<std::shared_ptr<Client>> Client::Make(asio::any_io_executor ex, Options options) {
  if (options.endpoints.empty()) return {nullptr, base::Error("etcd: no endpoints")};
  std::vector<Endpoint> endpoints;
  for (const std::string& text : options.endpoints) {
    std::optional<Endpoint> ep = ParseEndpoint(text);
    if (!ep) {
      return {nullptr,
              base::Error("etcd: endpoint \"" + text + "\" is not an http://host:port address")};
    }
    endpoints.push_back(std::move(*ep));
  }
  // A request's deadline is its start plus this value, so zero or less would leave no time to
  // connect.
  if (options.timeout <= std::chrono::milliseconds::zero()) {
    return {nullptr, base::Error("etcd: the timeout must be positive")};
  }
  return {std::make_shared<ClientImpl>(std::move(ex), std::move(endpoints), options.timeout), {}};
}

}  // namespace tunnel::etcd
