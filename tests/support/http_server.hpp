// A small real HTTP/1.1 server on loopback for tests, plain or TLS, running on its own thread.
// Replies are scripted per path (status, headers, body, gzip, redirects, delays, dropped or
// hanging connections, raw bytes) and every request is captured. Requests in absolute form
// ("GET http://host/path") are routed by their path too, so the server can stand in for a plain
// HTTP proxy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunnel::testsupport {

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent: "/path?q" or "http://host/path?q"
  std::string path;    // the path alone
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool tls = false;
  std::vector<std::string> alpn_offered;  // the client's ALPN list on a TLS connection

  // The first value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpReply {
  enum class Action {
    kReply,  // an HTTP response
    kClose,  // close the connection without a word
    kHang,   // never answer; the connection stays open until the server stops
    kRaw,    // write raw, then close (or keep open with hold_open)
  };
  Action action = Action::kReply;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                   // compress the body and say so in Content-Encoding
  std::chrono::milliseconds delay{0};  // before the action
  std::string raw;
  bool hold_open = false;

  static HttpReply Json(std::string body, int status = 200);
  static HttpReply Redirect(int status, std::string location);
  static HttpReply Close();
  static HttpReply Hang();
  static HttpReply Raw(std::string bytes, bool hold_open = false);
};

class HttpServer {
 public:
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  // Listens on 127.0.0.1 at a free port.
  explicit HttpServer(std::optional<Tls> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by path.
  std::string Url(std::string_view path = "") const;

  // Replies for requests to path, in order; the last one repeats. Unscripted paths get 404.
  void Script(const std::string& path, std::vector<HttpReply> replies);
  void Handle(const std::string& path, Handler handler);

  std::vector<HttpRequestRecord> Requests() const;
  std::vector<HttpRequestRecord> Requests(std::string_view path) const;
  // Waits until count requests to path have been captured.
  bool WaitForRequests(std::string_view path, std::size_t count,
                       std::chrono::milliseconds timeout) const;

  // Gzip in the standard format, for tests that build replies by hand.
  static std::string Gzip(std::string_view data);

 private:
  struct Impl;
  friend struct Impl;
  HttpReply Dispatch(const HttpRequestRecord& req);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::vector<HttpRequestRecord> requests_;
};

}  // namespace tunnel::testsupport
