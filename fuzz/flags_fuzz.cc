// The command line parser on argv built from the input, split at NUL bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flags/flag_set.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "flags: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(arg));

  kelm::flags::FlagSet flags("core");
  const int64_t* port = flags.Int64("port", 50051, "The server port");
  const int64_t* count = flags.Int64("n", -1, "A count");
  const kelm::flags::ParseResult result = flags.Parse(args);
  switch (result.kind) {
    case kelm::flags::ParseResult::Kind::kError:
      if (result.message.empty()) Fail("an error without a message");
      // Arguments are shown as given, so a line feed in one is the only way to a second line.
      if (result.message.find('\n') != std::string::npos &&
          std::none_of(args.begin(), args.end(),
                       [](const std::string& a) { return a.find('\n') != std::string::npos; })) {
        Fail("a message of several lines");
      }
      break;
    case kelm::flags::ParseResult::Kind::kHelp:
    case kelm::flags::ParseResult::Kind::kOk:
      if (!result.message.empty()) Fail("a message without an error");
      break;
  }
  // Without any argument naming them, the defaults stay.
  if (args.empty() && (*port != 50051 || *count != -1)) Fail("defaults changed");
  const std::string usage = flags.Usage();
  if (usage.rfind("Usage of core:\n", 0) != 0 || usage.back() != '\n') Fail("usage text shape");
  return 0;
}
