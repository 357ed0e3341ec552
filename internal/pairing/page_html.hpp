// The verification page's HTML, apart from the rules of what it does: the code entry form, the
// details of the device a code belongs to with its Approve and Deny buttons, and the outcomes.
// Everything that comes from a peer is escaped here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tunnel::pairing {

std::string HtmlEscape(std::string_view s);

// A message in bold, or nothing when it is empty.
std::string Notice(std::string_view message);

// form_value is what makes a post come from this form: only a page the server rendered has it.
// typed is filled in again (when a code was not found, say).
std::string EntryForm(std::string_view message, std::string_view typed,
                      std::string_view form_value);

// What the person deciding sees of the device that asked for a code.
struct AskingDevice {
  std::string_view user_code;
  std::string_view address;  // as the server saw it when the code was asked for
  std::chrono::system_clock::time_point asked_at;
  std::chrono::steady_clock::duration age;  // since it asked
};

// The device's details and a form whose two buttons post decision=approve or decision=deny with
// form_value, which the server bound to this code alone.
std::string DecisionForm(const AskingDevice& device, std::string_view form_value);

std::string ApprovedPage(bool inspect = false);
std::string DeniedPage(std::string_view address);

// "2024-05-01T12:34:56Z": whole seconds, UTC, as RFC 3339 writes it.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);
// "just now", "1 second ago", "3 minutes ago", "2 hours ago", "1 day ago": the largest whole
// unit, rounded down.
std::string Ago(std::chrono::steady_clock::duration d);

}  // namespace tunnel::pairing
