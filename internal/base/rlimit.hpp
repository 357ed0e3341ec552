// The open-files limit. Desktop sessions start programs with a soft limit of 1024 and a much
// higher hard limit; a program that holds one socket per visitor must ask for the hard limit
// itself, or it fails near a thousand concurrent connections and then cannot even re-dial.
#pragma once

#include "internal/base/error.hpp"

namespace tunnel::base {

// Raises the soft limit on open files to the hard limit. An error says why it could not.
Error RaiseOpenFileLimit();

}  // namespace tunnel::base
