// The verification page's HTML, apart from the rules of what it does: the code entry form and the
// notices shown above it. Everything that comes from a peer is escaped here.
#pragma once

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

}  // namespace tunnel::pairing
