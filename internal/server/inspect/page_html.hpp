// The inspector's page: one HTML document with its script and style inline, served at
// /_inspect. Everything it shows comes from the JSON API under /_inspect/api.
#pragma once

#include <string_view>

namespace tunnel::server {

std::string_view InspectPageHtml();

}  // namespace tunnel::server
