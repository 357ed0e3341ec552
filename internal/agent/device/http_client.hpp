// The pairing flow's HTTP client, on libcurl: JSON POSTs with the program's proxy rules applied
// to every hop of a redirect chain, bounded connection set-up, gzip, HTTP/2 over TLS and the
// system's trusted roots. Blocking: the flow runs before the event loop starts.
//
// Why libcurl, when the control connection speaks HTTP/1.1 with code of our own: pairing talks to
// the server's web front as any HTTP client would, so it must offer HTTP/2 over TLS, accept gzip
// replies, follow redirects by each status's rules (301/302/303 go on as a GET, 307/308 repeat
// the POST) and take its proxy from the environment as curl does. HTTP/2 framing, gzip, CONNECT
// through an authenticating proxy and resolving a Location as RFC 3986 says are a lot of protocol
// for one exchange per pairing, and libcurl has them right. It is loaded at run time
// (curl_lib.hpp), so an agent that never pairs never maps it. The redirect loop and the choice of
// proxy stay here: every hop is judged by net::ProxyConfig, which reads HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY exactly as the control connection does, and libcurl is told only the outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/net/proxy.hpp"

namespace tunnel::agent::device {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};        // name lookup, TCP, proxy, TLS
  std::chrono::milliseconds tls_handshake_timeout{10000};  // the TLS handshake alone
  std::chrono::seconds tcp_keepalive{30};
  // Replies are small JSON objects; a body that has not ended its first value by then is
  // refused rather than buffered.
  std::size_t max_body = std::size_t{4} << 20;
  // Empty: read from the environment when the client is made.
  std::optional<net::ProxyConfig> proxy;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final reply's, as received
  // The body up to the end of its first JSON value (or all of it); empty when it was not wanted.
  std::string body;
  // Set when the body could not be read as far as its first value: cut off, broken, too long.
  base::Error body_err;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // empty: no response (err says why)
  base::Error err;
};

class HttpClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body as application/json and follows redirects (at most 10 requests in all; 301, 302
  // and 303 go on as GET without body, 307 and 308 repeat the request). The whole exchange ends
  // by deadline. want_body(status) says whether the final reply's body is read at all.
  // A failure without response reads `Post "URL": reason`.
  HttpResult PostJson(const std::string& url, std::string_view body, Clock::time_point deadline,
                      const std::function<bool(long status)>& want_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL as it may appear in messages: a password in it is replaced by "***".
std::string RedactUrl(std::string_view url);

}  // namespace tunnel::agent::device
