// The pairing's HTTP answers: replies that no cache keeps and no browser sniffs, and the
// verification page's HTML with the headers that keep it from being scripted, framed or posted
// elsewhere.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace tunnel::pairing {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

HttpResponse Reply(boost::beast::http::status status, std::string_view type, std::string body,
                   unsigned version);
// inner is the body's HTML, already escaped; title is the program's own text.
HttpResponse HtmlReply(boost::beast::http::status status, std::string_view title,
                       const std::string& inner, unsigned version);

}  // namespace tunnel::pairing
