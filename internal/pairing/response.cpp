#include "internal/pairing/response.hpp"

namespace tunnel::pairing {
namespace http = boost::beast::http;

HttpResponse Reply(http::status status, std::string_view type, std::string body, unsigned version) {
  HttpResponse r{status, version};
  r.set(http::field::content_type, type);
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

HttpResponse HtmlReply(http::status status, std::string_view title, const std::string& inner,
                       unsigned version) {
  HttpResponse r =
      Reply(status, "text/html; charset=utf-8",
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                "</title></head>\n"
                "<body style=\"font-family:sans-serif;max-width:32em;margin:3em "
                "auto\">\n" +
                inner + "</body></html>\n",
            version);
  // The page is a form and nothing else: no scripts, no framing by other sites, posts only here.
  r.set(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  // Nothing about this page reaches other sites; "no-referrer" would also make browsers send
  // "Origin: null" with the page's own post, which the approval rightly refuses.
  r.set("Referrer-Policy", "same-origin");
  return r;
}

}  // namespace tunnel::pairing
