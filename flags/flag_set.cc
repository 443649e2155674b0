/*
 * Keeps a map of named options, each with a typed current value and default, and fills the current
 * values from command line arguments. The typed declaring methods go through Declare and hand out
 * pointers into the stored values, so options are declared before Parse and read after it. Parse
 * walks the arguments left to right, picks the value parser by the type already stored, and
 * returns at the first problem. ParseOrExit joins the steps for a program: it sets the name, runs
 * Parse, and turns help or an error into usage text and an exit status.
 */
#include "flags/flag_set.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/write_all.h"
#include "flags/duration.h"
#include "flags/int_literal.h"

namespace kelm::flags {
namespace {

ParseResult Error(std::string message) { return {ParseResult::Kind::kError, std::move(message)}; }

// Standard error is unbuffered by contract here: one write per text, and a
// failed write changes nothing (a gone reader ends us by SIGPIPE anyway).
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

FlagSet::Flag* FlagSet::Declare(std::string name, Value default_value, std::string usage) {
  // Braced initializers run left to right, so the default is copied into value before it is moved
  // into default_value; the two must keep that order.
  auto flag =
      std::make_unique<Flag>(Flag{default_value, std::move(default_value), std::move(usage)});
  Flag* raw = flag.get();
  if (!flags_.emplace(name, std::move(flag)).second) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  return raw;
}

int64_t* FlagSet::Int64(std::string name, int64_t default_value, std::string usage) {
  return &std::get<int64_t>(Declare(std::move(name), default_value, std::move(usage))->value);
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  return &std::get<std::string>(
      Declare(std::move(name), std::move(default_value), std::move(usage))->value);
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name,
                                            std::chrono::nanoseconds default_value,
                                            std::string usage) {
  return &std::get<std::chrono::nanoseconds>(
      Declare(std::move(name), default_value, std::move(usage))->value);
}

ParseResult FlagSet::Parse(std::span<const std::string> args) {
  // Clearing first means that help or an error leaves Args() empty. Option values are not reset,
  // so a second Parse starts from those of the first. args must not view args_ itself, whose
  // strings end here.
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && hyphens == 2) {  // "--"
      ++i;
      break;
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + arg);
    }

    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: "-port=1=2" gives the name port and the value "1=2". has_value
    // tells "-port=", an empty value, from "-port", which takes the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup has failed, so a declared h or help is parsed as an ordinary
      // option.
      if (name == "h" || name == "help") return {ParseResult::Kind::kHelp, {}};
      return Error("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) {
        return Error("flag needs an argument: -" + std::string(name));
      }
      value = args[++i];  // taken as the value even when it starts with '-'
    }
    Value& target = it->second->value;
    Status status;
    // The stored alternative selects the parser, and each branch assigns that same alternative, so
    // the pointers handed out at declaration stay valid. A failed number or duration leaves its
    // target alone, but options earlier in args have already taken their new values.
    if (std::holds_alternative<std::string>(target)) {
      target = std::string(value);
    } else if (std::holds_alternative<int64_t>(target)) {
      const StatusOr<int64_t> parsed = ParseInt64Literal(value);
      if (parsed.ok()) target = *parsed;
      status = parsed.ok() ? Status() : parsed.status();
    } else {
      const StatusOr<std::chrono::nanoseconds> parsed = ParseDuration(value);
      if (parsed.ok()) target = *parsed;
      status = parsed.ok() ? Status() : parsed.status();
    }
    if (!status.ok()) {
      return Error("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                   status.message());
    }
  }
  // i is the first argument not consumed, or args.size() when none is left, which makes args_
  // empty.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    // Reads the default and not the current value, so the text is the same before and after Parse.
    const Value& def = flag->default_value;
    const char* type = std::holds_alternative<int64_t>(def)       ? "int"
                       : std::holds_alternative<std::string>(def) ? "string"
                                                                  : "duration";
    out += "  -" + name + " " + type + "\n    \t";
    // Further lines of a description keep the indent of the first.
    for (char c : flag->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (const auto* i = std::get_if<int64_t>(&def); i != nullptr && *i != 0) {
      out += " (default " + std::to_string(*i) + ")";
    } else if (const auto* s = std::get_if<std::string>(&def); s != nullptr && !s->empty()) {
      out += " (default " + Quote(*s) + ")";
    } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&def);
               d != nullptr && d->count() != 0) {
      out += " (default " + FormatDuration(*d) + ")";
    }
    out += '\n';
  }
  return out;
}

FlagSet& CommandLine() {
  static FlagSet* const set = new FlagSet("");  // never destroyed: read until exit
  return *set;
}

void ParseOrExit(FlagSet& flags, int argc, char** argv) {
  flags.SetProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  // With argc 0 both ends are argv itself, so the list is empty and argv[0] is not read.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const ParseResult result = flags.Parse(args);
  switch (result.kind) {
    case ParseResult::Kind::kOk:
      return;
    case ParseResult::Kind::kHelp:
      WriteStderr(flags.Usage());
      std::exit(0);
    case ParseResult::Kind::kError:
      WriteStderr(result.message + "\n" + flags.Usage());
      std::exit(2);
  }
}

}  // namespace kelm::flags
