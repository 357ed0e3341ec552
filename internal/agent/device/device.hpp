// The device-code pairing flow: asks the server for a code, shows the user where to approve it,
// and polls until a token arrives, the code expires or the time runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tunnel::agent::device {

struct DeviceInitResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t interval = 0;
  std::int64_t expires_in = 0;
};

struct DevicePollResponse {
  std::string status;
  std::string token;
  std::string error;
};

struct PairingResult {
  std::string token;  // empty whenever err is set
  base::Error err;
};

// Knobs of the flow. The program always runs with the defaults; tests shrink the times.
struct PairingOptions {
  // How long one of the server's seconds ("interval", "expires_in") lasts here.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // The pause when the server names none (in the server's seconds).
  std::int64_t default_interval = 5;
  // The init request, which has no deadline of its own yet, ends within this.
  std::chrono::nanoseconds init_limit = std::chrono::seconds(30);
  // A poll may run this much past the flow's deadline before it counts as unanswered, so a
  // server that never answers cannot hold the flow for ever.
  std::chrono::nanoseconds poll_grace = std::chrono::seconds(5);
  // Where the console output goes; empty: standard output, each piece written at once.
  std::function<void(std::string_view)> out;
};

// Blocks until the flow ends. server_addr is an "http://" or "https://" base without a trailing
// slash.
PairingResult StartPairing(const std::string& server_addr);
PairingResult StartPairing(const std::string& server_addr, const PairingOptions& options);

// The HTTP(S) base the pairing API lives under, from the tunnel server address: ws:// and wss://
// addresses name the same host as http:// and https://; an address already starting with "http"
// is used as it is; anything else is taken as a host for https://.
std::string PairingBaseUrl(const std::string& target_server);

// Text from the server made safe to print on a terminal: control characters (C0, DEL, C1) and
// invalid UTF-8 bytes become U+FFFD, so a reply cannot send escape sequences to the screen.
std::string TerminalSafe(std::string_view text);

}  // namespace tunnel::agent::device
