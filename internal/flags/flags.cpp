/*
 * Turns command-line arguments into option values through a table of options keyed by name. A
 * typed definition stores a closure that checks one text and writes it to the program's variable,
 * giving back an empty string for success or the reason for refusal. Parse walks the arguments
 * once, finds the option, settles which text is its value, runs the closure if there is one and
 * records the text. Options must therefore be defined before Parse runs. Defaults become text at
 * definition time, so Usage does not follow later changes of the variables.
 */
#include "internal/flags/flags.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "internal/base/quote.hpp"
#include "internal/flags/duration.hpp"

namespace tunnel::flags {
namespace {

bool IsDigits(std::string_view text) {
  // Empty text needs its own test, because all_of is true for an empty range.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

char Lower(char c) {
  // Changes only A to Z, whatever the locale; other bytes come back as they are.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from b as a
  // has, and would run past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::optional<bool> ParseBool(std::string_view text) {
  for (const char* word : {"true", "1", "yes", "on"}) {
    if (EqualFold(text, word)) return true;
  }
  for (const char* word : {"false", "0", "no", "off"}) {
    if (EqualFold(text, word)) return false;
  }
  // Neither list matched, so near misses such as "y" or "2" are refused rather than guessed.
  return std::nullopt;
}

// Returns "" when the shape is good, otherwise the reason, worded to follow "invalid value ... for
// -name: ".
std::string AddressProblem(std::string_view text) {
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "missing ] after the IPv6 address";
    in6_addr ip6{};
    // inet_pton wants a terminated string, hence the copy. For "[::1]:443" close is 4, so the
    // three characters from index 1, "::1", are checked.
    if (inet_pton(AF_INET6, std::string(text.substr(1, close - 1)).c_str(), &ip6) != 1) {
      return "want an IPv6 address between [ and ]";
    }
    // The end is tested before text[close + 1] is read, since "[::1]" has nothing after the
    // bracket.
    if (close + 1 == text.size() || text[close + 1] != ':') return "missing :port after ]";
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier one in host: "::1:80" gives host "::1", which
    // the next test answers with the hint about brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return "missing :port (want host:port, [IPv6]:port or :port)";
    const std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return "an IPv6 address goes in brackets, as in [::1]:8080";
    }
    // An empty host passes this test, which is how ":8080" is accepted.
    if (host.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
        std::string_view::npos) {
      return "want a host name or IPv4 address before :port";
    }
    port = text.substr(colon + 1);
  }
  // The digit and length tests come first so that stoi cannot throw: it sees at most "99999",
  // which fits an int. The length limit also refuses zero-padded ports such as "000080".
  if (!IsDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) {
    return "want a port from 0 to 65535";
  }
  return "";
}

}  // namespace

const std::string& ParseResult::Get(const std::string& name) const {
  // Get returns a reference, so the empty answer must be an object that outlives the call.
  static const std::string kEmpty;
  auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

void FlagSet::Define(const std::string& name, Option option) {
  options_[name] = std::move(option);
}

void FlagSet::String(const std::string& name, std::string default_value, std::string usage) {
  Option option;
  option.default_value = std::move(default_value);
  option.usage = std::move(usage);
  Define(name, std::move(option));
}

void FlagSet::BoolVar(const std::string& name, bool* var, std::string usage) {
  Define(name, Option{.type = "bool",
                      .default_value = *var ? "true" : "false",
                      .quote_default = false,
                      .is_bool = true,
                      .set = [var](const std::string& text) -> std::string {
                        auto b = ParseBool(text);
                        if (!b) return "want true or false (or 1/0, yes/no, on/off)";
                        *var = *b;
                        return "";
                      },
                      .usage = std::move(usage)});
}

void FlagSet::CountVar(const std::string& name, std::size_t* var, std::string usage,
                       CountLimits limits) {
  // The default is shown as a number unless a word stands for the same value; if several words do,
  // the last one is shown.
  std::string shown = std::to_string(*var);
  std::string want = "want a count";
  for (const auto& [word, value] : limits.words) {
    if (*var == value) shown = word;
    want += " or " + word;
  }
  Define(name, Option{.type = "count",
                      .default_value = std::move(shown),
                      .quote_default = false,
                      .set = [var, limits, want](const std::string& text) -> std::string {
                        // Words are tried before numbers and are not held to limits.max, so a word
                        // may stand for a value that no number given could reach.
                        for (const auto& [word, value] : limits.words) {
                          if (EqualFold(text, word)) {
                            *var = value;
                            return "";
                          }
                        }
                        if (!IsDigits(text)) return want;
                        std::size_t n = 0;
                        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
                        // The text is all digits here, so from_chars can fail only by overflow.
                        // That means the number is too large as well, and both cases share one
                        // message.
                        if (ec != std::errc() || n > limits.max) {
                          return "at most " + std::to_string(limits.max);
                        }
                        *var = n;
                        return "";
                      },
                      .usage = std::move(usage)});
}

void FlagSet::DurationVar(const std::string& name, std::chrono::steady_clock::duration* var,
                          std::string usage) {
  // The default is shown to the millisecond, as FormatDuration drops anything finer.
  Define(name, Option{.type = "duration",
                      .default_value = FormatDuration(*var),
                      .quote_default = false,
                      .set = [var](const std::string& text) -> std::string {
                        auto d = ParseDuration(text);
                        if (!d) return "want a duration such as 10s or 15m";
                        *var = *d;
                        return "";
                      },
                      .usage = std::move(usage)});
}

void FlagSet::StringVar(const std::string& name, std::string* var, std::string usage, Check check) {
  Define(name, Option{.default_value = *var,
                      .set = [var, check](const std::string& text) -> std::string {
                        // The check works on a copy, so a refused value leaves the variable
                        // untouched even if the check had begun to rewrite it.
                        std::string value = text;
                        if (check) {
                          if (std::string why = check(value); !why.empty()) return why;
                        }
                        *var = std::move(value);
                        return "";
                      },
                      .usage = std::move(usage)});
}

void FlagSet::AddressVar(const std::string& name, std::string* var, std::string usage) {
  Define(name, Option{.type = "address",
                      .default_value = *var,
                      .quote_default = false,
                      .set = [var](const std::string& text) -> std::string {
                        if (std::string why = AddressProblem(text); !why.empty()) return why;
                        *var = text;
                        return "";
                      },
                      .usage = std::move(usage)});
}

void FlagSet::Var(const std::string& name, std::string type, std::string default_text, Setter set,
                  std::string usage) {
  Define(name, Option{.type = std::move(type),
                      .default_value = std::move(default_text),
                      .quote_default = false,
                      .set = std::move(set),
                      .usage = std::move(usage)});
}

ParseResult FlagSet::Parse(std::span<const std::string> args) const {
  ParseResult result;
  // Starting from the defaults gives every defined option an entry, whether or not it appears in
  // args.
  for (const auto& [name, option] : options_) result.values[name] = option.default_value;

  // Ends parsing with an error. The values read so far stay in the result, while rest is emptied.
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    result.rest.clear();
    return result;
  };

  // Index of the next unread argument; when the loop ends normally it marks where rest begins.
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A non-option (no dash, or a lone "-") stops parsing and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is itself dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    bool has_value = false;
    // A view into args or the literal "true"; the text is copied only when handed to the setter or
    // stored.
    std::string_view value;
    // The name is non-empty and does not begin with '=', so the first '=' splits name and value.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = options_.find(std::string(name));
    if (it == options_.end()) {
      // Help is looked for only after the lookup failed, so a program may define its own "h" or
      // "help". The value is already split off, so "-help=yes" asks for help too.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        result.rest.clear();
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    const Option& option = it->second;
    if (!has_value && option.is_bool) {
      // No boolean value begins with a dash, so such an argument is the next option; an empty
      // one is taken and refused, as "-raw $UNSET_VARIABLE" is more likely a slip than a wish.
      if (i < args.size() && !args[i].starts_with('-')) {
        value = args[i];
        ++i;
      } else {
        value = "true";
      }
    } else if (!has_value) {
      // The next argument is the value whatever it looks like, even "-x" or "--".
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i];
      ++i;
    }
    // The setter runs before the text is recorded, so a refused value never reaches result.values.
    if (option.set) {
      if (std::string why = option.set(std::string(value)); !why.empty()) {
        result.bad_value = true;
        return fail("invalid value " + base::Quote(value) + " for -" + it->first + ": " + why);
      }
    }
    // Records the text as given, not as a check rewrote it: the variable may hold "shop.example"
    // while values has "Shop.Example". A repeated option overwrites its earlier text.
    result.values[it->first] = std::string(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + " " + option.type + "\n    \t";
    // A usage text of several lines keeps every line under the same indent.
    for (char c : option.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // An empty default is left out altogether, even for options whose defaults are quoted.
    if (!option.default_value.empty()) {
      out += " (default " +
             (option.quote_default ? base::Quote(option.default_value) : option.default_value) +
             ")";
    }
    out += '\n';
  }
  return out;
}

std::string FlagSet::Report(const ParseResult& result) const {
  switch (result.outcome) {
    case Outcome::kOk: return "";
    case Outcome::kHelp: return Usage();
    case Outcome::kError: return result.error + "\n" + Usage();
  }
  return "";
}

int FlagSet::ExitStatus(const ParseResult& result) {
  switch (result.outcome) {
    case Outcome::kOk: return 0;
    case Outcome::kHelp: return 0;
    case Outcome::kError: return 2;
  }
  // Reached only if outcome holds none of the three enumerators; such a result counts as an error.
  return 2;
}

}  // namespace tunnel::flags
