// The device-code pairing flow: asks the server for a code, shows the user where to approve it,
// and polls until a token arrives, the code expires or the time runs out.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"

namespace tunnel::agent::device {

struct DeviceInitResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::int64_t Interval = 0;
  std::int64_t ExpiresIn = 0;
};

struct DevicePollResponse {
  std::string Status;
  std::string Token;
  std::string Error;
};

struct PairingResult {
  std::string token;  // empty whenever err is set
  base::Error err;
};

// Blocks until the flow ends. serverAddr is an "http://" or "https://" base without a trailing
// slash.
PairingResult StartPairing(const std::string& serverAddr);

}  // namespace tunnel::agent::device
