/*
 * Turns the state into JSON text and back, and moves that text to and from disk. Save encodes
 * first and then puts the text in place through a temporary file; Load reads the whole file and
 * hands it to DecodeState, which gives either a complete state or an error with an empty one.
 * Digests are raw bytes in memory and hex in the file, times are whole seconds since the epoch.
 * Nothing here locks, so callers must keep saves to one directory from overlapping.
 */
#include "internal/server/state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/quote.hpp"

namespace tunnel::server {
namespace json = boost::json;

std::string DigestToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char matters: as a signed char, a byte above 0x7f would give a negative index. The
  // high half comes first, so byte 0xaf becomes "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> DigestFromHex(std::string_view hex) {
  // 64 digits are the 32 bytes of a SHA-256 digest. The fixed even length also keeps hex[i + 1] in
  // range below.
  if (hex.size() != 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = base::HexDigit(hex[i]), lo = base::HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

namespace {
constexpr int kVersion = 1;

// The fraction of a second is dropped: a time 12.9 s after the epoch is written as 12 and comes
// back as exactly 12 s.
std::int64_t Seconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallClock::time_point FromSeconds(std::int64_t s) {
  return WallClock::time_point(std::chrono::seconds(s));
}

// Reads errno, so it has to run before cleanup calls such as close and unlink, which may overwrite
// it.
std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Fields of an entry, each checked for its kind; a wrong one is a corrupt file.
struct Reader {
  // A reference into the parsed document, which must outlive the reader.
  const json::object& o;
  // Stays empty while the fields read so far are good. A bad field doesn't stop the reading: the
  // getter returns an empty or zero value, and the caller checks once after the last field, before
  // the entry is kept.
  std::string error;

  std::string Text(const char* key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) {
      error = std::string("\"") + key + "\" missing or not a string";
      return "";
    }
    return std::string(v->as_string());
  }
  std::int64_t Time(const char* key) {
    const json::value* v = o.if_contains(key);
    // The kind must match exactly: 1.0 is parsed as a double and is refused, as is an integer too
    // large for int64.
    if (v == nullptr || !v->is_int64()) {
      error = std::string("\"") + key + "\" missing or not an integer";
      return 0;
    }
    return v->as_int64();
  }
  std::string Digest(const char* key) {
    auto digest = DigestFromHex(Text(key));
    // A missing field has already set an error in Text, and its "" fails the hex check too; the
    // first, more exact message is kept.
    if (!digest && error.empty()) error = std::string("\"") + key + "\" is not a SHA-256 digest";
    return digest.value_or("");
  }
};
}  // namespace

std::string TokenId(std::string_view digest) {
  return DigestToHex(digest).substr(0, 12);
}

std::string EncodeState(const SavedState& state) {
  json::array tokens;
  for (const auto& t : state.tokens) {
    tokens.push_back(json::object{{"digest", DigestToHex(t.digest)},
                                  {"issued", Seconds(t.issued)},
                                  {"last_used", Seconds(t.last_used)},
                                  {"subdomain", t.subdomain}});
  }
  json::array held;
  for (const auto& h : state.held) {
    json::object entry{{"subdomain", h.subdomain}, {"digest", DigestToHex(h.digest)}};
    // The key is left out when there is no end time. DecodeState goes by its presence, and a null
    // in its place would be refused as not an integer.
    if (h.until) entry["until"] = Seconds(*h.until);
    held.push_back(std::move(entry));
  }
  json::object root{
      {"version", kVersion}, {"tokens", std::move(tokens)}, {"held", std::move(held)}};
  return json::serialize(root) + "\n";
}

std::pair<SavedState, base::Error> DecodeState(std::string_view text) {
  boost::system::error_code ec;
  // With an error code the parser reports bad text, an empty file included, without throwing.
  json::value root = json::parse(text, ec);
  if (ec) return {{}, base::Error("not JSON: " + ec.message())};
  const json::object* o = root.if_object();
  if (o == nullptr) return {{}, base::Error("not a JSON object")};
  const json::value* version = o->if_contains("version");
  // Checked before the lists, so that a file with another layout is reported by its version and
  // not as a missing field.
  if (version == nullptr || !version->is_int64() || version->as_int64() != kVersion) {
    return {{},
            base::Error("unknown version (this server writes version " + std::to_string(kVersion) +
                        ")")};
  }
  SavedState state;
  // nullptr stands for both a missing key and a value that is not an array.
  auto list = [&](const char* key) -> const json::array* {
    const json::value* v = o->if_contains(key);
    return v != nullptr ? v->if_array() : nullptr;
  };
  const json::array* tokens = list("tokens");
  const json::array* held = list("held");
  if (tokens == nullptr || held == nullptr) {
    return {{}, base::Error("\"tokens\" or \"held\" missing or not a list")};
  }
  for (const auto& v : *tokens) {
    if (!v.is_object()) return {{}, base::Error("a token entry is not an object")};
    Reader r{v.as_object(), ""};
    // Braces evaluate the fields from left to right, so the order of reading, and with it the
    // reported error, is fixed.
    IssuedToken t{r.Digest("digest"), FromSeconds(r.Time("issued")),
                  FromSeconds(r.Time("last_used")), r.Text("subdomain")};
    if (!r.error.empty()) return {{}, base::Error("token entry: " + r.error)};
    state.tokens.push_back(std::move(t));
  }
  for (const auto& v : *held) {
    if (!v.is_object()) return {{}, base::Error("a held subdomain entry is not an object")};
    Reader r{v.as_object(), ""};
    HeldSubdomain h{r.Text("subdomain"), r.Digest("digest"), std::nullopt};
    if (v.as_object().contains("until")) h.until = FromSeconds(r.Time("until"));
    if (!r.error.empty()) return {{}, base::Error("held subdomain entry: " + r.error)};
    state.held.push_back(std::move(h));
  }
  return {std::move(state), {}};
}

std::pair<SavedState, base::Error> StateFile::Load() const {
  // Makes the last path component only; its parent must exist. EEXIST is also what a plain file of
  // that name gives, but opening a path below it then fails with ENOTDIR, which is not taken for a
  // first start.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return {{}, base::Error(SystemError("cannot make the state directory " + base::Quote(dir_)))};
  }
  std::ifstream in(Path(), std::ios::binary);
  if (!in) {
    // No other failure may pass for an empty state: with permission denied, say, the server would
    // start without its tokens and a later Save could replace the good file.
    if (errno == ENOENT) return {{}, {}};  // the first start
    return {{}, base::Error(SystemError("cannot read the state file " + base::Quote(Path())))};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return {{}, base::Error(SystemError("cannot read the state file " + base::Quote(Path())))};
  }
  auto [state, err] = DecodeState(text.str());
  if (err) {
    return {{},
            base::Error::Wrap("the state file " + base::Quote(Path()) +
                                  " is damaged (move it away to start without the devices "
                                  "paired so far)",
                              err)};
  }
  return {std::move(state), {}};
}

base::Error StateFile::Save(const SavedState& state) const {
  const std::string text = EncodeState(state);
  const std::string temp = Path() + ".tmp";
  // The temporary file sits in the same directory because rename can't cross file systems. Its
  // name is fixed, so O_TRUNC clears what a crash left behind, and two saves at once would write
  // into each other.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error(SystemError("cannot write " + base::Quote(temp)));
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take less than it was given: if 10 of 25 bytes go out, the loop goes on with the
    // other 15. A signal before any byte was written is just retried, while 0 counts as a failure
    // so that the loop can't spin.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error err(SystemError("cannot write " + base::Quote(temp)));
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The bytes reach the disk before the name does: after a crash the new name never points at
  // a file that is not whole.
  if (::fsync(fd) != 0) {
    base::Error err(SystemError("cannot write " + base::Quote(temp)));
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  }
  ::close(fd);
  // Readers see the old file up to this call and the new one after it; if it fails, the old one
  // stays.
  if (::rename(temp.c_str(), Path().c_str()) != 0) {
    base::Error err(SystemError("cannot replace " + base::Quote(Path())));
    ::unlink(temp.c_str());
    return err;
  }
  // And the rename itself survives a crash once the directory is on disk.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tunnel::server
