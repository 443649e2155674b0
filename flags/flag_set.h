// flags: the program's command line.
//
// A FlagSet declares int64, string and duration options and parses arguments
// into them. Parse is
// free of I/O: it reports ok, help or an error with its one-line message, and
// Usage renders the usage text. ParseOrExit is the thin process-level wrapper
// that prints to standard error and exits 0 on help and 2 on errors. Reading
// the parsed values, and what they mean, is left to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kelm::flags {

struct ParseResult {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  std::string message;  // for kError: the message line, without a line feed
};

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void SetProgramName(std::string name) { program_name_ = std::move(name); }
  const std::string& program_name() const { return program_name_; }

  // Declares -name with its default. The pointer stays valid for the set's
  // life and holds the last value given once Parse has succeeded. Declaring
  // a name twice is a programming error and aborts.
  int64_t* Int64(std::string name, int64_t default_value, std::string usage);
  // The same for a text, taken verbatim (an empty one included).
  std::string* String(std::string name, std::string default_value, std::string usage);
  // The same for a duration in the form ParseDuration reads ("1s", "1m30s").
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds default_value,
                                     std::string usage);

  // Parses the arguments that follow the program name. Option names take one
  // or two hyphens; a value is the next argument or follows the first "=".
  // Parsing stops silently at "-", at "--" (dropped) or at an argument
  // without a leading hyphen. "h" and "help" ask for help unless declared.
  ParseResult Parse(std::span<const std::string> args);

  // After a successful Parse: the arguments from where parsing stopped, a
  // "--" that stopped it left out.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:" and two lines per option, sorted by name, each with
  // its type ("int", "string", "duration") and its default unless that is
  // zero or empty; every line ends with "\n".
  std::string Usage() const;

 private:
  using Value = std::variant<int64_t, std::string, std::chrono::nanoseconds>;
  struct Flag {
    Value value;  // keeps the alternative of its default
    Value default_value;
    std::string usage;
  };

  Flag* Declare(std::string name, Value default_value, std::string usage);

  std::string program_name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

// The process-wide option set; options are declared on it before main runs.
FlagSet& CommandLine();

// Sets the program name from argv[0] exactly as passed and parses argv[1..].
// On help writes the usage text to standard error and exits 0; on an error
// writes the message line and the usage text in one write and exits 2.
// Returns only when parsing succeeded. Nothing goes to standard output.
void ParseOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace kelm::flags
