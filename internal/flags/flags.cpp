#include "internal/flags/flags.hpp"

#include <string_view>

#include "internal/base/quote.hpp"

namespace tunnel::flags {

const std::string& ParseResult::Get(const std::string& name) const {
  static const std::string kEmpty;
  auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

void FlagSet::String(const std::string& name, std::string default_value, std::string usage) {
  options_[name] = Option{std::move(default_value), std::move(usage)};
}

ParseResult FlagSet::Parse(std::span<const std::string> args) const {
  ParseResult result;
  for (const auto& [name, option] : options_) result.values[name] = option.default_value;

  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    result.rest.clear();
    return result;
  };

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
    std::string_view value;
    // The name is non-empty and does not begin with '=', so the first '=' splits name and value.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = options_.find(std::string(name));
    if (it == options_.end()) {
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        result.rest.clear();
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // The next argument is the value whatever it looks like, even "-x" or "--".
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i];
      ++i;
    }
    result.values[it->first] = std::string(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + " string\n    \t";
    // A usage text of several lines keeps every line under the same indent.
    for (char c : option.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!option.default_value.empty()) out += " (default " + base::Quote(option.default_value) + ")";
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
  return 2;
}

}  // namespace tunnel::flags
