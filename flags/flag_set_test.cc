/*
 * Checks the option set at two levels. The FlagSet tests call Parse and Usage directly, mostly
 * from tables in which a row gives the arguments and the expected kind, message and values. The
 * ParseOrExit tests run the wrapper in a child process and compare its exit status and its whole
 * standard error. Most expectations are exact texts, so a changed message or indent in the parser
 * has to be changed here as well.
 */
#include "flags/flag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelm::flags {
namespace {

using Kind = ParseResult::Kind;

// The usage text of a set named ./core with the single option port. The exit tests use it too,
// alone for help and after the message line for errors, so it must match what Run declares.
constexpr char kUsage[] =
    "Usage of ./core:\n"
    "  -port int\n"
    "    \tThe server port (default 50051)\n";

// One row of the table below. Fields that do not apply to the row's kind hold fillers: help and
// error rows carry port 0, which is not compared.
struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string message;  // for kError
  int64_t port;         // for kOk
};

// The rows fix the order of decisions as well as the results. "-port", "-h" is an error because
// the value is taken before it could be seen as an option, and "-x", "-h" reports the undefined -x
// because arguments are handled left to right. "08080" fails since a leading 0 selects octal,
// where 8 is no digit.
TEST(FlagSetTest, ParsesLikeTheCommandLine) {
  const Case cases[] = {
      {{}, Kind::kOk, "", 50051},
      {{"-port", "8080"}, Kind::kOk, "", 8080},
      {{"-port=8080"}, Kind::kOk, "", 8080},
      {{"--port", "8080"}, Kind::kOk, "", 8080},
      {{"--port=8080"}, Kind::kOk, "", 8080},
      {{"-port", "0x1F90"}, Kind::kOk, "", 8080},
      {{"-port", "0o17620"}, Kind::kOk, "", 8080},
      {{"-port", "017620"}, Kind::kOk, "", 8080},
      {{"-port", "8_080"}, Kind::kOk, "", 8080},
      {{"-port", "-1"}, Kind::kOk, "", -1},  // range is the listener's business
      {{"-port", "1", "-port", "2"}, Kind::kOk, "", 2},
      // Parsing stops silently and ignores the rest.
      {{"serve", "-port", "1"}, Kind::kOk, "", 50051},
      {{"--", "-port", "1"}, Kind::kOk, "", 50051},
      {{"-", "-port", "1"}, Kind::kOk, "", 50051},
      {{"-port", "7", "extra", "-x"}, Kind::kOk, "", 7},
      {{"-port", "7", "--", "-x"}, Kind::kOk, "", 7},
      {{""}, Kind::kOk, "", 50051},
      // Help, whatever the value; also after a valid option.
      {{"-h"}, Kind::kHelp, "", 0},
      {{"-help"}, Kind::kHelp, "", 0},
      {{"--help"}, Kind::kHelp, "", 0},
      {{"--h"}, Kind::kHelp, "", 0},
      {{"-help=false"}, Kind::kHelp, "", 0},
      {{"-h="}, Kind::kHelp, "", 0},
      {{"-port", "1", "-h", "-x"}, Kind::kHelp, "", 0},
      // Errors.
      {{"-port", "08080"}, Kind::kError, R"(invalid value "08080" for flag -port: parse error)", 0},
      {{"-port="}, Kind::kError, R"(invalid value "" for flag -port: parse error)", 0},
      {{"-port", "abc"}, Kind::kError, R"(invalid value "abc" for flag -port: parse error)", 0},
      {{"-port", "-h"}, Kind::kError, R"(invalid value "-h" for flag -port: parse error)", 0},
      {{"-port", "--"}, Kind::kError, R"(invalid value "--" for flag -port: parse error)", 0},
      {{"-port=1=2"}, Kind::kError, R"(invalid value "1=2" for flag -port: parse error)", 0},
      {{"-port", "a\"\n\xff"},
       Kind::kError,
       R"(invalid value "a\"\n\xff" for flag -port: parse error)",
       0},
      {{"-port", "9223372036854775808"},
       Kind::kError,
       R"(invalid value "9223372036854775808" for flag -port: value out of range)",
       0},
      {{"-port", "1", "-port", "x"},
       Kind::kError,
       R"(invalid value "x" for flag -port: parse error)",
       0},
      {{"-port"}, Kind::kError, "flag needs an argument: -port", 0},
      {{"-port", "1", "--port"}, Kind::kError, "flag needs an argument: -port", 0},
      {{"-x"}, Kind::kError, "flag provided but not defined: -x", 0},
      {{"--x=1"}, Kind::kError, "flag provided but not defined: -x", 0},
      {{"-Port", "1"}, Kind::kError, "flag provided but not defined: -Port", 0},
      {{"-port1"}, Kind::kError, "flag provided but not defined: -port1", 0},
      {{"-H"}, Kind::kError, "flag provided but not defined: -H", 0},
      {{"---port", "1"}, Kind::kError, "bad flag syntax: ---port", 0},
      {{"-=1"}, Kind::kError, "bad flag syntax: -=1", 0},
      {{"--=1"}, Kind::kError, "bad flag syntax: --=1", 0},
      {{"---"}, Kind::kError, "bad flag syntax: ---", 0},
      {{"-x", "-h"}, Kind::kError, "flag provided but not defined: -x", 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep the argument borders visible in a failure: one empty argument prints as [], no
    // arguments print as nothing.
    for (const auto& a : c.args) joined += "[" + a + "]";
    // A new set for each row, because Parse does not put options back to their defaults and a
    // value from one row would show up in the next.
    FlagSet set("./core");
    const int64_t* port = set.Int64("port", 50051, "The server port");
    const ParseResult r = set.Parse(c.args);
    EXPECT_EQ(r.kind, c.kind) << joined;
    if (c.kind == Kind::kError) {
      EXPECT_EQ(r.message, c.message) << joined;
    }
    // The value is compared only on success. After an error it may already have changed: "-port",
    // "1", "-port", "x" stores 1 before the second value fails.
    if (c.kind == Kind::kOk) {
      EXPECT_EQ(*port, c.port) << joined;
    }
  }
}

// Declaring h turns off the built-in meaning of that name alone. It then needs a value like other
// options, while the undeclared help still asks for help.
TEST(FlagSetTest, DeclaredHelpIsAnOrdinaryOption) {
  FlagSet set("p");
  const int64_t* h = set.Int64("h", 0, "");
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-h", "3"}).kind, Kind::kOk);
  EXPECT_EQ(*h, 3);
  // The same set is parsed again on purpose: the earlier success must not supply the missing
  // value.
  const ParseResult r = set.Parse(std::vector<std::string>{"-h"});
  EXPECT_EQ(r.kind, Kind::kError);
  EXPECT_EQ(r.message, "flag needs an argument: -h");
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-help"}).kind, Kind::kHelp);
}

TEST(FlagSetTest, UsageListsOptionsSortedWithNonZeroDefaults) {
  FlagSet set("./core");
  set.Int64("port", 50051, "The server port");
  EXPECT_EQ(set.Usage(), kUsage);

  // zeta is declared before alpha, so the expected order can only come from sorting. The zero
  // default of alpha is left out, the negative one of zeta is shown, and the second description
  // line gets the same indent as the first.
  FlagSet many("/opt/my prog");
  many.Int64("zeta", -3, "Last one");
  many.Int64("alpha", 0, "First one\nsecond line");
  EXPECT_EQ(many.Usage(),
            "Usage of /opt/my prog:\n"
            "  -alpha int\n"
            "    \tFirst one\n"
            "    \tsecond line\n"
            "  -zeta int\n"
            "    \tLast one (default -3)\n");
}

TEST(FlagSetTest, StringAndDurationOptions) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The last three fields have initializers so that error rows can stop after the message; those
  // rows never compare them.
  const struct {
    std::vector<std::string> args;
    Kind kind;
    std::string message;  // for kError
    std::string addr = {};
    nanoseconds timeout = {};
    std::vector<std::string> rest = {};
  } cases[] = {
      {{}, Kind::kOk, "", "127.0.0.1:1", milliseconds(1000), {}},
      {{"-addr", "h:2", "-timeout", "1m30s"}, Kind::kOk, "", "h:2", milliseconds(90000), {}},
      {{"-addr="}, Kind::kOk, "", "", milliseconds(1000), {}},
      {{"-addr", "-timeout"}, Kind::kOk, "", "-timeout", milliseconds(1000), {}},
      {{"-addr=a=b c\n"}, Kind::kOk, "", "a=b c\n", milliseconds(1000), {}},
      {{"--timeout=500ms", "x", "-y"},
       Kind::kOk,
       "",
       "127.0.0.1:1",
       milliseconds(500),
       {"x", "-y"}},
      {{"-timeout", "-1s"}, Kind::kOk, "", "127.0.0.1:1", milliseconds(-1000), {}},
      {{"-timeout=0"}, Kind::kOk, "", "127.0.0.1:1", milliseconds(0), {}},
      {{"--", "-x"}, Kind::kOk, "", "127.0.0.1:1", milliseconds(1000), {"-x"}},
      {{"-", "-x"}, Kind::kOk, "", "127.0.0.1:1", milliseconds(1000), {"-", "-x"}},
      {{"-timeout", "1"}, Kind::kError, R"(invalid value "1" for flag -timeout: missing unit)"},
      {{"-timeout", "1sec"},
       Kind::kError,
       R"(invalid value "1sec" for flag -timeout: unknown unit "sec")"},
      {{"-timeout="}, Kind::kError, R"(invalid value "" for flag -timeout: parse error)"},
      {{"-timeout", "3000000h"},
       Kind::kError,
       R"(invalid value "3000000h" for flag -timeout: value out of range)"},
      {{"-addr"}, Kind::kError, "flag needs an argument: -addr"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    FlagSet set("p");
    const std::string* addr = set.String("addr", "127.0.0.1:1", "");
    const nanoseconds* timeout = set.Duration("timeout", milliseconds(1000), "");
    const ParseResult r = set.Parse(c.args);
    // ASSERT and not EXPECT: with the wrong kind, the comparisons below would only add misleading
    // failures.
    ASSERT_EQ(r.kind, c.kind) << joined;
    if (c.kind == Kind::kError) {
      EXPECT_EQ(r.message, c.message) << joined;
      continue;
    }
    EXPECT_EQ(*addr, c.addr) << joined;
    // Both sides are nanoseconds, so the milliseconds in the table convert without loss; "1m30s"
    // is 60 + 30 seconds, written as 90000 ms. "3000000h" would be about 1.08e19 ns, above the
    // int64 limit of about 9.22e18, hence its range error.
    EXPECT_EQ(*timeout, c.timeout) << joined;
    // Tells the two stopping arguments apart: "--" is dropped and leaves only "-x", while "-"
    // stays in the list as its first element.
    EXPECT_EQ(set.Args(), c.rest) << joined;
  }
}

// One option of each type with a default to show and one without: a zero duration, an empty text
// and a zero integer print no default. The text default holding a quote and a line feed must come
// out escaped, which keeps it on one line.
TEST(FlagSetTest, UsageNamesEachTypeAndQuotesTextDefaults) {
  FlagSet set("p");
  set.Duration("timeout", std::chrono::milliseconds(1500), "Bound");
  set.Duration("never", std::chrono::nanoseconds(0), "Zero");
  set.String("addr", "127.0.0.1:50051", "Where");
  set.String("tag", "", "Empty");
  set.String("odd", "a\"b\n", "Odd");
  set.Int64("n", 0, "Count");
  EXPECT_EQ(set.Usage(),
            "Usage of p:\n"
            "  -addr string\n"
            "    \tWhere (default \"127.0.0.1:50051\")\n"
            "  -n int\n"
            "    \tCount\n"
            "  -never duration\n"
            "    \tZero\n"
            "  -odd string\n"
            "    \tOdd (default \"a\\\"b\\n\")\n"
            "  -tag string\n"
            "    \tEmpty\n"
            "  -timeout duration\n"
            "    \tBound (default 1.5s)\n");
}

// ParseOrExit ends the process itself, so each case runs in a child.
class ParseOrExitTest : public ::testing::Test {
 protected:
  // Runs ParseOrExit on args as if they were the process's own, and does not return. args is taken
  // by value because argv needs writable pointers, and these stay valid while args is neither
  // resized nor destroyed.
  static void Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The closing null follows the convention for main and is not counted, which is why argc comes
    // from args and not from argv.
    argv.push_back(nullptr);
    // A name that must not appear in the output: it would show up if ParseOrExit failed to replace
    // it with argv[0].
    FlagSet set("unset");
    set.Int64("port", 50051, "The server port");
    ParseOrExit(set, static_cast<int>(args.size()), argv.data());
    std::fprintf(stderr, "returned");
    // Reached only when ParseOrExit returns. 7 differs from its own statuses 0 and 2, so a return
    // cannot pass for one of its exits.
    std::exit(7);
  }
};

// The matcher sees all of stderr, so equality pins the exact bytes.
TEST_F(ParseOrExitTest, HelpPrintsUsageAndExitsZero) {
  // The second case checks that a program name with a slash and a space is printed unchanged, and
  // that a value given to h is ignored.
  EXPECT_EXIT(Run({"./core", "-help"}), ::testing::ExitedWithCode(0), ::testing::StrEq(kUsage));
  EXPECT_EXIT(
      Run({"/x/y z", "--h=1"}), ::testing::ExitedWithCode(0),
      ::testing::StrEq("Usage of /x/y z:\n  -port int\n    \tThe server port (default 50051)\n"));
}

// Covers both sources of an error: a value its parser rejects and a missing value. In each,
// exactly one line feed separates the message from the usage text.
TEST_F(ParseOrExitTest, ErrorPrintsMessageThenUsageAndExitsTwo) {
  EXPECT_EXIT(Run({"./core", "-port", "08080"}), ::testing::ExitedWithCode(2),
              ::testing::StrEq(std::string(R"(invalid value "08080" for flag -port: parse error)") +
                               "\n" + kUsage));
  EXPECT_EXIT(Run({"./core", "-port"}), ::testing::ExitedWithCode(2),
              ::testing::StrEq(std::string("flag needs an argument: -port\n") + kUsage));
}

TEST_F(ParseOrExitTest, SuccessReturnsSilently) {
  // The leftover argument "rest" is no error and prints nothing, so the marker written by Run is
  // all that standard error holds.
  EXPECT_EXIT(Run({"./core", "-port", "1", "rest"}), ::testing::ExitedWithCode(7),
              ::testing::StrEq("returned"));
}

}  // namespace
}  // namespace kelm::flags
