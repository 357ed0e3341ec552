/*
 * Builds one log line from a time, a level, a message and fields. FormatEvent picks the form and
 * adds the closing line feed. The two text forms share EventText, which quotes string values that
 * are not plain words, while logfmt and JSON both escape through AppendJsonString. The helpers
 * append to or return strings and keep nothing between calls.
 */
#include "internal/base/log_format.hpp"

#include <cstdio>
#include <ctime>

#include "internal/base/quote.hpp"

namespace tunnel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Safe to write bare behind "key=" in the text forms: it cannot split the line, hide the end of
// the value, or look like another field.
bool IsPlainToken(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

void AppendText(std::string& out, const LogField& field) {
  out += ' ';
  out += field.key;
  out += '=';
  if (const auto* n = std::get_if<std::int64_t>(&field.value)) {
    out += std::to_string(*n);
    return;
  }
  // The variant has just two alternatives, so once the integer is ruled out this get cannot throw.
  const std::string_view v = std::get<std::string_view>(field.value);
  out += IsPlainToken(v) ? std::string(v) : Quote(v);
}

// logfmt writes a value bare when a reader can take it as it stands; otherwise quoted, with the
// escapes of a JSON string (which logfmt readers unquote).
void AppendLogfmtValue(std::string& out, std::string_view v) {
  // Escapes first and compares afterwards: if the text between the quotes equals the input,
  // nothing needed an escape. Spaces and "=" pass through JSON unchanged, so they are looked for
  // separately: app is written bare, but a b is quoted. An empty value becomes "" so that a reader
  // still sees one.
  std::string quoted;
  AppendJsonString(quoted, v);
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  const bool bare = !v.empty() && inner == v && v.find_first_of(" =") == std::string_view::npos;
  if (bare) {
    out += v;
  } else {
    out += quoted;
  }
}

const char* LevelName(LogLevel level) {
  return level == LogLevel::kError ? "error" : "info";
}

std::string LocalPrefix(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills the caller's tm instead of a shared static one, so threads that log at the same time do
  // not overwrite each other's fields.
  localtime_r(&t, &tm);
  char prefix[80];  // room for any value of the fields: no truncation
  // tm_year counts from 1900 and tm_mon from 0: December 2026 arrives as 126 and 11.
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return prefix;
}

// The server's text form keeps one event per line whatever a message holds.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<LogFormat> LogFormatNamed(std::string_view name) {
  if (name == "text") return LogFormat::kText;
  if (name == "logfmt") return LogFormat::kLogfmt;
  if (name == "json") return LogFormat::kJson;
  return std::nullopt;
}

// The message goes in as given, line breaks included; a caller that needs one line must escape it
// first, as the kText form does.
std::string EventText(std::string_view message, std::span<const LogField> fields) {
  std::string out(message);
  for (const LogField& f : fields) AppendText(out, f);
  return out;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
  using std::chrono::milliseconds;
  // Floors instead of rounding, so 123 ms and 999 us print as .123 and the fraction never reaches
  // 1000.
  const auto ms = std::chrono::floor<milliseconds>(when.time_since_epoch()).count();
  // Rounds down before 1970 as well, because plain division rounds towards zero. For -1 ms, (-1 -
  // 999) / 1000 gives second -1 and leaves 999 ms, where -1 / 1000 would give second 0 and -1 ms.
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto milli = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[80];  // room for any value of the fields: no truncation
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return stamp;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    // The loop ends only because each step removes at least one byte, so a decoded length must not
    // be 0 here.
    text.remove_prefix(r.len);
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    // Each continue goes on with the outer loop, so the code below the switch sees only characters
    // without an escape of their own.
    switch (r.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (r.cp < 0x20 || (r.cp >= 0x7F && r.cp <= 0x9F)) {  // C0, DEL and C1 controls
      out += "\\u00";
      out += kHex[r.cp >> 4];
      out += kHex[r.cp & 0xF];
    } else {
      AppendUtf8(out, r.cp);
    }
  }
  out += '"';
}

std::string FormatEvent(LogFormat format, LogLevel level,
                        std::chrono::system_clock::time_point when, std::string_view message,
                        std::span<const LogField> fields) {
  // Drops just one line feed. Of two at the end, one stays: kLocal prints it, and the other forms
  // escape it.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  switch (format) {
    case LogFormat::kLocal: line = LocalPrefix(when) + EventText(message, fields); break;
    case LogFormat::kText:
      // Only the message needs OneLine; EventText quotes the string values itself.
      line = Rfc3339Utc(when) + ' ' + EventText(OneLine(message), fields);
      break;
    case LogFormat::kLogfmt:
      line = "time=" + Rfc3339Utc(when) + " level=" + LevelName(level) + " msg=";
      AppendLogfmtValue(line, message);
      for (const LogField& f : fields) {
        line += ' ';
        // Written as it stands, so a key must hold no space, quote or "=". The JSON form escapes
        // its keys.
        line += f.key;
        line += '=';
        if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
          line += std::to_string(*n);
        } else {
          AppendLogfmtValue(line, std::get<std::string_view>(f.value));
        }
      }
      break;
    case LogFormat::kJson:
      // The stamp and the level name come from this code and hold nothing to escape, so they are
      // placed between quotes directly.
      line =
          "{\"time\":\"" + Rfc3339Utc(when) + "\",\"level\":\"" + LevelName(level) + "\",\"msg\":";
      AppendJsonString(line, message);
      for (const LogField& f : fields) {
        line += ',';
        AppendJsonString(line, f.key);
        line += ':';
        if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
          line += std::to_string(*n);
        } else {
          AppendJsonString(line, std::get<std::string_view>(f.value));
        }
      }
      line += '}';
      break;
  }
  // Added after all escaping, so this line feed stays a real one.
  line += '\n';
  return line;
}

}  // namespace tunnel::base
