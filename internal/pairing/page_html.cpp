/*
 * Builds the HTML fragments of the verification page as plain strings; nothing here keeps state or
 * looks at a request. The entry form leads to the decision form, and that one to an approved or
 * denied page, with both forms posting to /device. What tells the two posts apart is their fields:
 * one sends user_code, the other decision, and both send form_token. Values passed in go through
 * HtmlEscape as they are joined to the markup, so callers hand over plain text and must not escape
 * it first.
 */
#include "internal/pairing/page_html.hpp"

#include <ctime>

namespace tunnel::pairing {

// A single pass over the input, so the ampersands it adds are not escaped again: "<&" becomes
// "&lt;&amp;". Both kinds of quote are replaced, which makes the result fit for attribute values
// as well as text.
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
  // The button has no name, so this post carries no decision, and Page takes it as a request for
  // details.
  return "<h1>Pair a device</h1>\n"
         "<p>Type the code that the agent printed. You will see where and when it was asked for "
         "before you approve it.</p>\n" +
         Notice(message) +
         "<form method=\"post\" action=\"/device\">\n"
         "<input type=\"hidden\" name=\"form_token\" value=\"" +
         HtmlEscape(form_value) +
         "\">\n"
         "<label>Code: <input name=\"user_code\" value=\"" +
         HtmlEscape(typed) +
         "\" autocomplete=\"off\" autofocus></label>\n"
         "<button type=\"submit\">Continue</button>\n</form>\n";
}

std::string DecisionForm(const AskingDevice& device, std::string_view form_value) {
  // Used twice below, in the datetime attribute and as the visible text.
  const std::string at = HtmlEscape(Rfc3339Utc(device.asked_at));
  // The user code is shown but not posted: form_value alone ties the answer to the code. The
  // browser sends the name and value of the button that was pressed.
  return "<h1>Pair a device</h1>\n"
         "<p>Approve only if this is the device you are pairing: check where and when it asked "
         "for its code.</p>\n"
         "<dl>\n<dt>Code</dt><dd>" +
         HtmlEscape(device.user_code) + "</dd>\n<dt>Asked from</dt><dd>" +
         HtmlEscape(device.address) + "</dd>\n<dt>Asked at</dt><dd><time datetime=\"" + at + "\">" +
         at + "</time> (" + HtmlEscape(Ago(device.age)) +
         ")</dd>\n</dl>\n"
         "<form method=\"post\" action=\"/device\">\n"
         "<input type=\"hidden\" name=\"form_token\" value=\"" +
         HtmlEscape(form_value) +
         "\">\n"
         "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n"
         "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n</form>\n"
         "<p><a href=\"/device\">Type another code</a></p>\n";
}

std::string ApprovedPage(bool inspect) {
  if (inspect) {
    return "<h1>Device approved</h1>\n<p>The agent receives its token at its next poll. This "
           "browser is signed in to <a href=\"/_inspect\">the requests it serves</a>.</p>\n";
  }
  return "<h1>Device approved</h1>\n<p>The agent receives its token at its next poll. You can "
         "close this page.</p>\n";
}

std::string DeniedPage(std::string_view address) {
  return "<h1>Device denied</h1>\n<p>The device that asked from " + HtmlEscape(address) +
         " was denied: its code can no longer be approved, and its next poll is refused. You "
         "can close this page.</p>\n";
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  // Flooring first settles the rounding, which to_time_t leaves to the library: 12:34:56.999 stays
  // at second 56.
  const std::time_t s =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  char out[32];
  // A four-digit year needs 20 characters and the closing null, well within the buffer. A time
  // that cannot be broken down or does not fit shows as "?".
  if (gmtime_r(&s, &tm) == nullptr ||
      std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return "?";
  }
  return out;
}

std::string Ago(std::chrono::steady_clock::duration d) {
  // Flooring sends 999 ms to 0 and keeps negative ages below 1, so both read "just now".
  const auto s = std::chrono::floor<std::chrono::seconds>(d).count();
  auto in = [](long long n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s") + " ago";
  };
  if (s < 1) return "just now";
  // The limits rise, so the first match is the largest unit that fits: 239 s is under 3600 and 239
  // / 60 gives "3 minutes ago".
  if (s < 60) return in(s, "second");
  if (s < 3600) return in(s / 60, "minute");
  if (s < 86400) return in(s / 3600, "hour");
  return in(s / 86400, "day");
}

}  // namespace tunnel::pairing
