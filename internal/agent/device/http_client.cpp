#include "internal/agent/device/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <type_traits>

#include "internal/agent/device/curl_lib.hpp"
#include "internal/agent/device/json.hpp"
#include "internal/base/quote.hpp"
#include "internal/net/url.hpp"

namespace tunnel::agent::device {
namespace {

constexpr int kMaxRequests = 10;  // the first request and its redirects together

int TlsStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A parsed URL: what the proxy choice and the request need.
struct Target {
  std::string url;  // normalised, handed to libcurl
  bool secure = false;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};

struct CurlUrl {
  explicit CurlUrl(const CurlLib& lib) : curl(lib), h(lib.url()) {}
  ~CurlUrl() { curl.url_cleanup(h); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Sets the whole URL, or resolves a relative one against the URL already set.
  base::Error Set(const std::string& url) {
    if (CURLUcode rc = curl.url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
      return base::Error(std::string(curl.url_strerror(rc)));
    }
    return {};
  }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl.url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
    std::string out(v);
    curl.free(v);
    return out;
  }

  const CurlLib& curl;
  CURLU* h;
};

base::Error Describe(CurlUrl& u, Target& out) {
  const std::string scheme = Lower(u.Get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return base::Error("unsupported protocol scheme " + base::Quote(scheme));
  }
  out.secure = scheme == "https";
  out.url = u.Get(CURLUPART_URL);
  out.host = u.Get(CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  const std::string port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned long p = 0;
  for (char c : port) p = p * 10 + static_cast<unsigned long>(c - '0');
  out.port = static_cast<std::uint16_t>(p);
  if (out.host.empty()) return base::Error("no host in request URL");
  return {};
}

base::Error ParseTarget(const CurlLib& lib, const std::string& url, Target& out) {
  CurlUrl u(lib);
  if (base::Error err = u.Set(url)) return err;
  return Describe(u, out);
}

// Resolves a Location value against the URL that answered with it.
base::Error ResolveLocation(const CurlLib& lib, const std::string& base_url,
                            const std::string& location, std::string& resolved) {
  CurlUrl u(lib);
  if (base::Error err = u.Set(base_url)) return err;
  if (base::Error err = u.Set(location)) return err;
  resolved = u.Get(CURLUPART_URL);
  return {};
}

// TLS handshake progress, kept per client and reached from OpenSSL's callbacks through the
// SSL_CTX, which libcurl makes anew for every connection.
struct TlsWatch {
  bool in_handshake = false;
  std::chrono::steady_clock::time_point started;
};

void TlsInfoCallback(const SSL* ssl, int where, int /*ret*/) {
  auto* watch = static_cast<TlsWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsStateIndex()));
  if (watch == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    watch->in_handshake = true;
    watch->started = std::chrono::steady_clock::now();
  }
  if (where & SSL_CB_HANDSHAKE_DONE) watch->in_handshake = false;
}

CURLcode SslCtxCallback(CURL* /*curl*/, void* ssl_ctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The system's trust store as OpenSSL finds it (honouring SSL_CERT_FILE and SSL_CERT_DIR),
  // the same roots the control connection trusts.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_ex_data(ctx, TlsStateIndex(), userptr);
  SSL_CTX_set_info_callback(ctx, TlsInfoCallback);
  return CURLE_OK;
}

// State of one request (one hop of a redirect chain), shared with libcurl's callbacks.
struct Hop {
  const HttpClientOptions* options = nullptr;
  const std::function<bool(long)>* want_body = nullptr;
  TlsWatch* tls = nullptr;

  long status = 0;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  FirstValueScanner scanner;
  bool stopped = false;    // we ended the transfer on purpose: nothing more was needed
  bool too_large = false;  // the body passed max_body before its first value ended
  bool tls_timed_out = false;
  base::Error body_err;

  std::string Location() const {
    for (const auto& [name, value] : headers) {
      if (Lower(name) == "location") return value;
    }
    return "";
  }
};

// "HTTP/1.1 200 OK" or libcurl's "HTTP/2 200": the status code, 0 when there is none.
long StatusOf(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  line.remove_prefix(sp + 1);
  long code = 0;
  int digits = 0;
  while (!line.empty() && line.front() >= '0' && line.front() <= '9' && digits < 3) {
    code = code * 10 + (line.front() - '0');
    line.remove_prefix(1);
    ++digits;
  }
  return digits == 3 ? code : 0;
}

std::size_t HeaderCallback(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  const std::size_t len = size * n;
  if (hop->headers_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one, its headers are dropped).
    hop->headers.clear();
    hop->status = StatusOf(line);
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (hop->status >= 100 && hop->status < 200) return len;  // interim response
    hop->headers_done = true;
    const bool follow = IsRedirect(hop->status) && !hop->Location().empty();
    if (follow || !(*hop->want_body)(hop->status)) {
      hop->stopped = true;
      return 0;  // ends the transfer; the body is of no use
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

std::size_t WriteCallback(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  const std::size_t len = size * n;
  if (hop->body.size() + len > hop->options->max_body) {
    hop->too_large = true;
    return 0;
  }
  std::string_view chunk(data, len);
  hop->body.append(chunk);
  if (hop->scanner.Feed(chunk)) {
    hop->stopped = true;
    return 0;
  }
  return len;
}

int ProgressCallback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(userp);
  if (hop->tls->in_handshake &&
      std::chrono::steady_clock::now() - hop->tls->started > hop->options->tls_handshake_timeout) {
    hop->tls_timed_out = true;
    return 1;
  }
  return 0;
}

long ClampMillis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

base::Error UrlError(const std::string& url, const base::Error& cause) {
  return base::Error::Wrap("Post " + base::Quote(RedactUrl(url)), cause);
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  // Only a URL with a scheme has a userinfo; without one the text is shown as it is.
  const net::UrlParts parts = net::SplitUrl(url);
  if (!parts.has_scheme || !parts.has_userinfo) return std::string(url);
  const net::Userinfo userinfo = net::SplitUserinfo(parts.userinfo);
  if (!userinfo.has_password) return std::string(url);
  const std::size_t password_start =
      static_cast<std::size_t>(userinfo.password.data() - url.data());
  const std::size_t userinfo_end =
      static_cast<std::size_t>(parts.userinfo.data() - url.data()) + parts.userinfo.size();
  return std::string(url.substr(0, password_start)) + "***" + std::string(url.substr(userinfo_end));
}

struct HttpClient::Impl {
  HttpClientOptions options;
  net::ProxyConfig proxy;
  TlsWatch tls;
  const CurlLib* lib = nullptr;  // null when libcurl could not be loaded (load_err says why)
  base::Error load_err;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (lib == nullptr) return;
    if (curl != nullptr) lib->easy_cleanup(curl);
    lib->slist_free_all(headers);
  }

  // curl_easy_setopt takes its value through "...", so nothing converts it: an int where libcurl
  // reads a long would be read wrong. Only the types libcurl reads get through.
  template <typename T>
  void Opt(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "libcurl options take a long, a curl_off_t or a pointer");
    lib->easy_setopt(curl, option, value);
  }

  // One request. Returns an error only when there is no response.
  base::Error Perform(const Target& target, bool post, std::string_view body,
                      Clock::time_point deadline, Hop& hop);
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->proxy = options.proxy ? *options.proxy : net::ProxyConfig::FromEnvironment();
  impl_->options = std::move(options);
  const CurlLoad& load = Curl();
  if (!load.lib) {
    impl_->load_err = load.err;
    return;
  }
  impl_->lib = &*load.lib;
  impl_->curl = impl_->lib->easy_init();
  // Our own Content-Type; libcurl's default Accept and its Expect for larger bodies are dropped,
  // so the requests carry only what the server needs.
  for (const char* h : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    impl_->headers = impl_->lib->slist_append(impl_->headers, h);
  }
}

HttpClient::~HttpClient() = default;

base::Error HttpClient::Impl::Perform(const Target& target, bool post, std::string_view body,
                                      Clock::time_point deadline, Hop& hop) {
  if (curl == nullptr || headers == nullptr) return base::Error("cannot set up the HTTP client");
  net::ProxyChoice choice = proxy.ForRequest(target.secure, target.host, target.port);
  if (choice.err) return choice.err;

  lib->easy_reset(curl);
  errbuf[0] = '\0';
  tls.in_handshake = false;
  Opt(CURLOPT_ERRORBUFFER, errbuf);
  Opt(CURLOPT_URL, target.url.c_str());
  Opt(CURLOPT_PROTOCOLS_STR, "http,https");
  Opt(CURLOPT_NOSIGNAL, 1L);
  // Every request on a fresh connection: libcurl silently resends a request whose reused
  // connection died before an answer, and a pairing poll must go out once per attempt.
  Opt(CURLOPT_FORBID_REUSE, 1L);
  Opt(CURLOPT_FRESH_CONNECT, 1L);
  Opt(CURLOPT_CONNECTTIMEOUT_MS, ClampMillis(options.connect_timeout));
  if (deadline != Clock::time_point::max()) {
    Opt(CURLOPT_TIMEOUT_MS, ClampMillis(deadline - Clock::now()));
  }
  Opt(CURLOPT_TCP_KEEPALIVE, 1L);
  Opt(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
  Opt(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  Opt(CURLOPT_ACCEPT_ENCODING, "gzip");
  Opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Opt(CURLOPT_USERAGENT, "tunnel-agent/" TUNNEL_VERSION);
  Opt(CURLOPT_HTTPHEADER, headers);

  Opt(CURLOPT_SSL_VERIFYPEER, 1L);
  Opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // No bundle of libcurl's own: the callback below loads OpenSSL's default roots instead.
  Opt(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  Opt(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  Opt(CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
  Opt(CURLOPT_SSL_CTX_DATA, &tls);

  // The proxy decision is ours alone: an explicit proxy or an explicit "none", and no host list
  // of libcurl's own that could overrule it.
  if (choice.proxy) {
    Opt(CURLOPT_PROXY, choice.proxy->Display().c_str());
    Opt(CURLOPT_NOPROXY, "");
    Opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (choice.proxy->has_credentials) {
      Opt(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      Opt(CURLOPT_PROXYUSERNAME, choice.proxy->username.c_str());
      Opt(CURLOPT_PROXYPASSWORD, choice.proxy->password.c_str());
    }
  } else {
    Opt(CURLOPT_PROXY, "");
    Opt(CURLOPT_NOPROXY, "*");
  }

  if (post) {
    Opt(CURLOPT_POST, 1L);
    Opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Opt(CURLOPT_COPYPOSTFIELDS, body.data());
  } else {
    Opt(CURLOPT_HTTPGET, 1L);
  }

  Opt(CURLOPT_HEADERFUNCTION, HeaderCallback);
  Opt(CURLOPT_HEADERDATA, &hop);
  Opt(CURLOPT_WRITEFUNCTION, WriteCallback);
  Opt(CURLOPT_WRITEDATA, &hop);
  // libcurl has a limit for the whole connection set-up but none for the TLS handshake alone;
  // the progress callback, called at least about once a second, ends a handshake that runs
  // past its own limit.
  Opt(CURLOPT_NOPROGRESS, 0L);
  Opt(CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  Opt(CURLOPT_XFERINFODATA, &hop);

  const CURLcode rc = lib->easy_perform(curl);
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : lib->easy_strerror(rc);
  if (hop.tls_timed_out) reason = "TLS handshake timeout";
  if (!hop.headers_done) {
    if (rc == CURLE_OK) return base::Error("malformed HTTP response");
    return base::Error(reason);
  }
  if (hop.too_large) {
    hop.body_err =
        base::Error("reply body larger than " + std::to_string(options.max_body) + " bytes");
  } else if (rc != CURLE_OK && !hop.stopped) {
    hop.body_err = base::Error(reason);
  }
  return {};
}

HttpResult HttpClient::PostJson(const std::string& url, std::string_view body,
                                Clock::time_point deadline,
                                const std::function<bool(long status)>& want_body) {
  std::string current = url;
  bool post = true;
  if (impl_->lib == nullptr) return {std::nullopt, UrlError(url, impl_->load_err)};
  const CurlLib& lib = *impl_->lib;
  Target target;
  if (base::Error err = ParseTarget(lib, url, target)) return {std::nullopt, UrlError(url, err)};
  for (int requests = 1;; ++requests) {
    Hop hop;
    hop.options = &impl_->options;
    hop.want_body = &want_body;
    hop.tls = &impl_->tls;
    if (base::Error err =
            impl_->Perform(target, post, post ? body : std::string_view(), deadline, hop)) {
      return {std::nullopt, UrlError(current, err)};
    }
    const std::string location = hop.Location();
    if (!IsRedirect(hop.status) || location.empty()) {
      HttpResponse resp;
      resp.status = hop.status;
      resp.headers = std::move(hop.headers);
      resp.body = std::move(hop.body);
      resp.body_err = std::move(hop.body_err);
      return {std::move(resp), {}};
    }
    std::string next;
    if (base::Error err = ResolveLocation(lib, target.url, location, next)) {
      return {std::nullopt, UrlError(current, base::Error::Wrap("failed to parse Location header " +
                                                                    base::Quote(location),
                                                                err))};
    }
    if (requests >= kMaxRequests) {
      return {std::nullopt, UrlError(location, base::Error("stopped after 10 redirects"))};
    }
    // 301, 302 and 303 turn the request into a GET without body; 307 and 308 repeat it as it
    // was, body and all.
    if (hop.status != 307 && hop.status != 308) post = false;
    current = next;
    if (base::Error err = ParseTarget(lib, next, target)) {
      return {std::nullopt, UrlError(current, err)};
    }
  }
}

}  // namespace tunnel::agent::device
