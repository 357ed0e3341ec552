#include "internal/agent/device/device.hpp"

namespace tunnel::agent::device {

PairingResult StartPairing(const std::string& serverAddr) {
  return {"", base::Error("failed to init pairing: pairing not implemented yet")};
}

}  // namespace tunnel::agent::device
