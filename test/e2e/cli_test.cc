// The real binary's command line: exit status and standard error to the byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace kelm::test {
namespace {

constexpr std::chrono::milliseconds kTimeout(10000);

// The description line is indented by four spaces and a tab, and the program name is repeated
// exactly as argv[0] gave it.
std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -port int\n    \tThe server port (default 50051)\n";
}

// argv[0] is separate from the path of the binary that runs, so a case can use a name that is no
// real file.
ProcessResult RunCore(const std::vector<std::string>& argv) {
  return RunProcess(CORE_BINARY, argv, kTimeout);
}

TEST(CliTest, HelpPrintsUsageWithTheProgramNameAsGiven) {
  // "-help=false" still asks for help, and the unknown -x behind it is not reported because
  // parsing has ended.
  const std::vector<std::vector<std::string>> cases = {
      {"./core", "-h"},
      {"./core", "--help"},
      {"./core", "-help=false", "-x"},
      {"/some dir/odd-name", "-port", "1", "-h"},
      {"", "-h"},
  };
  for (const auto& argv : cases) {
    const ProcessResult r = RunCore(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[1];
    EXPECT_EQ(r.err, Usage(argv[0])) << argv[1];
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, ErrorsPrintOneMessageLineThenUsageAndExitTwo) {
  // "08080" fails because a leading 0 means octal, which has no digit 8. 9223372036854775808 is
  // 2^63, one past the largest signed 64-bit value, so it is out of range rather than malformed.
  // With -port given twice, the second value is checked too.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-port", "08080"}, R"(invalid value "08080" for flag -port: parse error)"},
      {{"--port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {{"-port", "1", "-port", "\t"}, R"(invalid value "\t" for flag -port: parse error)"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"./core"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunCore(argv);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + Usage("./core"));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kelm::test
