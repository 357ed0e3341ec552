// The command-line option parser: options named with one or two dashes, the value after "=" or as
// the next argument, parsing stops at the first non-option. It never prints or exits by itself:
// Parse returns what happened and the program decides what to write and how to end.
//
// Options come in two forms. String options (String) keep their text in the ParseResult. Typed
// options (BoolVar, CountVar, ...) are bound to a variable of the program: the variable's value
// when the option is defined is its default, shown by Usage, and Parse checks each value given
// and writes it to the variable, or fails naming the option:
//   invalid value "no way" for -public-tls: want true or false (or 1/0, yes/no, on/off)
//
// A boolean option takes the next argument as its value unless there is none or it begins with
// a dash, so a bare "-raw" means true when it ends the line or another option follows it.
// "-raw false" then reads as it always did, and "-raw -threads 2" as "-raw=true -threads 2";
// the price is that a bare boolean option must not stand right before a non-option argument
// ("-raw file" reads "file" as the value): write "-raw=true file" there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tunnel::flags {

enum class Outcome {
  kOk,     // every option read; values and rest are set
  kHelp,   // -h, -help or --help (when not defined as options): show the usage, status 0
  kError,  // a bad option or value: show error and the usage, status 2
};

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  std::string error;  // the message line without line feed (kError)
  // kError for a value a typed option refused, rather than for the shape of the command line
  // (an unknown option, a missing value): the program may end such a run as it ends any start
  // with an unusable setting.
  bool bad_value = false;
  std::map<std::string, std::string> values;  // every defined option: its last text or default
  std::vector<std::string> rest;              // arguments after the stopping point

  // The option's value; "" for a name that was never defined.
  const std::string& Get(const std::string& name) const;
};

// The largest count CountVar takes unless told otherwise: far above any limit a program sets,
// and far from overflowing when a count is added to or multiplied.
inline constexpr std::size_t kMaxCount = 1'000'000'000;

struct CountLimits {
  std::size_t max = kMaxCount;
  // Words that stand for a value besides the numbers, such as {"auto", kAuto}; the usage shows
  // the word as the default when the variable holds its value.
  std::vector<std::pair<std::string, std::size_t>> words = {};
};

class FlagSet {
 public:
  // Checks, and may rewrite, a value given to a StringVar; returns "" or why it is unusable.
  using Check = std::function<std::string(std::string& value)>;
  // Reads a value given to a Var into the program's variable; returns "" or why it is unusable.
  using Setter = std::function<std::string(const std::string& text)>;

  // program_name is shown in the usage header ("Usage of <program_name>:").
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  // Defines a string option; defining a name again replaces the earlier definition.
  void String(const std::string& name, std::string default_value, std::string usage);

  // Typed options, each bound to a variable that must outlive Parse.
  // true/false, 1/0, yes/no, on/off in any case; a bare option means true (see above).
  void BoolVar(const std::string& name, bool* var, std::string usage);
  // A non-negative whole number up to limits.max, or one of limits.words.
  void CountVar(const std::string& name, std::size_t* var, std::string usage,
                CountLimits limits = {});
  // As ParseDuration reads it: "250ms", "10s", "15m", "1h30m"; a bare number is seconds.
  void DurationVar(const std::string& name, std::chrono::steady_clock::duration* var,
                   std::string usage);
  // Any text, unless check refuses it.
  void StringVar(const std::string& name, std::string* var, std::string usage,
                 Check check = nullptr);
  // An address to listen on: "host:port", "[IPv6]:port" or ":port" (every interface), the port
  // from 0 to 65535. Only the shape is checked: whether the host can be bound is the listener's
  // business.
  void AddressVar(const std::string& name, std::string* var, std::string usage);
  // An option of the program's own kind: type names it in the usage, default_text is the
  // default shown there ("" for none), set reads a value given.
  void Var(const std::string& name, std::string type, std::string default_text, Setter set,
           std::string usage);

  // args excludes the program name. Bound variables are written as their options are read, so
  // after an error some may hold new values.
  ParseResult Parse(std::span<const std::string> args) const;

  // The usage text: header line, then two lines per option in alphabetical order.
  std::string Usage() const;

  // What the program writes to standard error for a result that is not kOk (empty for kOk), and
  // the exit status that goes with it.
  std::string Report(const ParseResult& result) const;
  static int ExitStatus(const ParseResult& result);

 private:
  struct Option {
    std::string type = "string";  // shown after the name in the usage
    std::string default_value;
    bool quote_default = true;  // strings show quoted, so that spaces and "" stand out
    bool is_bool = false;       // may go without a value
    Setter set;                 // null for String options: their text is all there is
    std::string usage;
  };
  void Define(const std::string& name, Option option);

  std::string program_name_;
  std::map<std::string, Option> options_;  // ordered by name, as the usage lists them
};

}  // namespace tunnel::flags
