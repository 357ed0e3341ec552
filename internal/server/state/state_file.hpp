// What the server keeps across restarts, in one file of its state directory: the tokens that
// pairing handed out (as SHA-256 digests, never the tokens) and the subdomains held for tokens,
// so that neither a restart nor a crash cuts off paired devices or opens a window in which
// another token could take a subdomain over.
//
// The file is replaced whole (a temporary file, fsync, rename, fsync of the directory): a crash
// at any instant leaves the old file or the new one. A file that cannot be read or parsed is an
// error for the caller to stop on: an empty set in its place would cut off every device.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tunnel::server {

using WallClock = std::chrono::system_clock;

struct IssuedToken {
  std::string digest;  // raw SHA-256 bytes of the token
  WallClock::time_point issued;
  WallClock::time_point last_used;
  std::string subdomain;  // the last one it claimed, "" before its first
};

struct HeldSubdomain {
  std::string subdomain;
  std::string digest;  // the token it is held for
  // Until when; none while its agent was connected at the time of writing: held then for a
  // whole reserve period from the next start, since the agent reconnects right after it.
  std::optional<WallClock::time_point> until;
};

struct SavedState {
  std::vector<IssuedToken> tokens;
  std::vector<HeldSubdomain> held;
};

// The identifier an operator names a token by: the first 12 hex digits of its digest. It tells
// nothing of the token itself.
std::string TokenId(std::string_view digest);
// A digest as 64 lower-case hex digits, and back (nullopt for anything else).
std::string DigestToHex(std::string_view digest);
std::optional<std::string> DigestFromHex(std::string_view hex);

std::string EncodeState(const SavedState& state);
std::pair<SavedState, base::Error> DecodeState(std::string_view text);

class StateFile {
 public:
  static constexpr char kName[] = "state.json";

  explicit StateFile(std::string dir) : dir_(std::move(dir)) {}

  // The directory is made (mode 0700) when missing. No file yet: an empty state.
  std::pair<SavedState, base::Error> Load() const;
  // Replaces the file atomically; readable by the server's user only.
  base::Error Save(const SavedState& state) const;
  std::string Path() const { return dir_ + "/" + kName; }

 private:
  std::string dir_;
};

}  // namespace tunnel::server
