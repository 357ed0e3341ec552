#include "internal/pairing/page_html.hpp"

namespace tunnel::pairing {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Notice(std::string_view message) {
  return message.empty() ? "" : "<p><strong>" + HtmlEscape(message) + "</strong></p>\n";
}

std::string EntryForm(std::string_view message, std::string_view typed,
                      std::string_view form_value) {
  return "<h1>Pair a device</h1>\n"
         "<p>Type the code that the agent printed, then approve.</p>\n" +
         Notice(message) +
         "<form method=\"post\" action=\"/device\">\n"
         "<input type=\"hidden\" name=\"form_token\" value=\"" +
         HtmlEscape(form_value) +
         "\">\n"
         "<label>Code: <input name=\"user_code\" value=\"" +
         HtmlEscape(typed) +
         "\" autocomplete=\"off\" autofocus></label>\n"
         "<button type=\"submit\">Approve</button>\n</form>\n";
}

}  // namespace tunnel::pairing
