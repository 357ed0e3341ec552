// The command-line option parser: string options named with one or two dashes, the value after
// "=" or as the next argument, parsing stops at the first non-option. It never prints or exits by
// itself: Parse returns what happened and the program decides what to write and how to end.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

namespace tunnel::flags {

enum class Outcome {
  kOk,     // every option read; values and rest are set
  kHelp,   // -h, -help or --help (when not defined as options): show the usage, status 0
  kError,  // a bad option: show error and the usage, status 2
};

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  std::string error;                          // the message line without line feed (kError)
  std::map<std::string, std::string> values;  // every defined option: its last value or default
  std::vector<std::string> rest;              // arguments after the stopping point

  // The option's value; "" for a name that was never defined.
  const std::string& Get(const std::string& name) const;
};

class FlagSet {
 public:
  // program_name is shown in the usage header ("Usage of <program_name>:").
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  // Defines a string option; defining a name again replaces the earlier definition.
  void String(const std::string& name, std::string default_value, std::string usage);

  // args excludes the program name.
  ParseResult Parse(std::span<const std::string> args) const;

  // The usage text: header line, then two lines per option in alphabetical order.
  std::string Usage() const;

  // What the program writes to standard error for a result that is not kOk (empty for kOk), and
  // the exit status that goes with it.
  std::string Report(const ParseResult& result) const;
  static int ExitStatus(const ParseResult& result);

 private:
  struct Option {
    std::string default_value;
    std::string usage;
  };
  std::string program_name_;
  std::map<std::string, Option> options_;  // ordered by name, as the usage lists them
};

}  // namespace tunnel::flags
