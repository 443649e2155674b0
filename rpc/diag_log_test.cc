/*
 * Checks the diagnostic log's filtering, line formats, environment settings and exits. The table
 * tests inject a sink that stores lines and a clock that stands still, so whole lines can be
 * compared exactly. The tests of Fatal and Diag run their statements in child processes, because
 * these end the process and because the log Diag builds would otherwise stay for the rest of the
 * run.
 */
#include "rpc/diag_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace kelm::rpc {
namespace {

using std::chrono::system_clock;

// The sink captures this, so the object must stay at one address; DiagLog's deleted copy
// constructor also rules out copying or moving a Captured.
struct Captured {
  // The fixed instant, 1738331107 seconds after the epoch, is 2025-01-31 13:45:07 in UTC, the time
  // each expected text line starts with.
  explicit Captured(const DiagLogSettings& s)
      : log(
            s, [this](std::string_view e) { lines.emplace_back(e); },
            [] { return system_clock::time_point(std::chrono::seconds(1738331107)); }) {}
  // Declared before log, so the vector exists before the sink can be called and is destroyed after
  // the log.
  std::vector<std::string> lines;
  DiagLog log;
};

class DiagLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected times hold only in UTC, whatever the machine's zone; tzset makes the C library
    // read the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

TEST_F(DiagLogTest, ThresholdAndVerbosityFollowTheSettings) {
  struct Case {
    DiagLogSettings settings;
    std::vector<std::string> want;  // after Log of INFO, WARNING, ERROR, FATAL in turn
    int verbosity;                  // highest level VEnabled passes; -1: none
  };
  const std::string t = "2025/01/31 13:45:07 ";
  const std::vector<std::string> all = {t + "INFO: [core] m\n", t + "WARNING: [core] m\n",
                                        t + "ERROR: [core] m\n", t + "FATAL: [core] m\n"};
  // Each slice drops the lines below a threshold: skipping one leaves WARNING, ERROR and FATAL,
  // skipping two leaves ERROR and FATAL.
  const std::vector<std::string> from_warning(all.begin() + 1, all.end());
  const std::vector<std::string> from_error(all.begin() + 2, all.end());
  // The verbosity "-1" is a valid number and shuts out level 0 as well, while the malformed and
  // overflowing values fall back to 0 and still let level 0 through.
  const Case cases[] = {
      {{"", "", ""}, from_error, -1},
      {{"ERROR", "", ""}, from_error, -1},
      {{"error", "", ""}, from_error, -1},
      {{"WARNING", "", ""}, from_warning, -1},
      {{"warning", "", ""}, from_warning, -1},
      {{"INFO", "", ""}, all, 0},
      {{"info", "", ""}, all, 0},
      {{"INFO", "2", ""}, all, 2},
      {{"INFO", "+3", ""}, all, 3},
      {{"INFO", "-1", ""}, all, -1},
      {{"INFO", "2x", ""}, all, 0},
      {{"INFO", " 2", ""}, all, 0},
      {{"INFO", "99999999999999999999", ""}, all, 0},
      {{"WARNING", "5", ""}, from_warning, -1},  // verbosity needs INFO through
      {{"Error", "", ""}, {}, -1},               // any other value: nothing at all
      {{"FATAL", "", ""}, {}, -1},
      {{"none", "9", ""}, {}, -1},
      {{"INFO", "", "text"}, all, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("severity=\"" + c.settings.severity + "\" verbosity=\"" + c.settings.verbosity +
                 "\"");
    Captured cap(c.settings);
    for (Severity s : {Severity::kInfo, Severity::kWarning, Severity::kError, Severity::kFatal}) {
      cap.log.Log(s, "core", "m");
    }
    EXPECT_EQ(cap.lines, c.want);
    // Level 4 lies one above the highest verbosity that takes effect in the table, 3, so each row
    // also has a level that must be refused.
    for (int level = 0; level <= 4; ++level) {
      EXPECT_EQ(cap.log.VEnabled(level), level <= c.verbosity) << "level " << level;
    }
  }
}

TEST_F(DiagLogTest, LineShapes) {
  struct Case {
    std::string format;
    Severity severity;
    std::string tag, message, want;
  };
  // In the "Json" row, "\\n" is a backslash and an n, followed by a real newline: the first comes
  // out with its backslash doubled, the second as an escape. In the next row the two bytes of a
  // valid character pass unchanged and the lone 0xff is replaced. "jsonl" fails the length check
  // and gives text.
  const Case cases[] = {
      {"", Severity::kInfo, "transport", "closing: EOF",
       "2025/01/31 13:45:07 INFO: [transport] closing: EOF\n"},
      {"", Severity::kError, "core", "ends with newline\n",
       "2025/01/31 13:45:07 ERROR: [core] ends with newline\n"},
      {"", Severity::kWarning, "core", "a\nb", "2025/01/31 13:45:07 WARNING: [core] a\nb\n"},
      {"json", Severity::kError, "core", "text",
       "{\"message\":\"[core] text\",\"severity\":\"ERROR\"}\n"},
      {"JSON", Severity::kInfo, "transport", "x",
       "{\"message\":\"[transport] x\",\"severity\":\"INFO\"}\n"},
      {"Json", Severity::kWarning, "core", "q\"b\\n\nr\rt\t\x01\x1f",
       "{\"message\":\"[core] q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u001f\",\"severity\":\"WARNING\"}\n"},
      {"json", Severity::kError, "core", "caf\xc3\xa9 \xff!",
       "{\"message\":\"[core] caf\xc3\xa9 \\ufffd!\",\"severity\":\"ERROR\"}\n"},
      {"json", Severity::kError, "core", "line\n",
       "{\"message\":\"[core] line\\n\",\"severity\":\"ERROR\"}\n"},
      {"jsonl", Severity::kError, "core", "text", "2025/01/31 13:45:07 ERROR: [core] text\n"},
  };
  for (const Case& c : cases) {
    // The INFO threshold lets each row's severity through, so exactly one line is due.
    Captured cap({"INFO", "", c.format});
    cap.log.Log(c.severity, c.tag, c.message);
    // ASSERT rather than EXPECT, since the next check indexes the first line.
    ASSERT_EQ(cap.lines.size(), 1u) << c.format;
    EXPECT_EQ(cap.lines[0], c.want);
  }
}

TEST_F(DiagLogTest, SettingsComeFromTheEnvironment) {
  setenv("RPC_LOG_SEVERITY", "info", 1);
  setenv("RPC_LOG_VERBOSITY", "2", 1);
  setenv("RPC_LOG_FORMAT", "json", 1);
  DiagLogSettings s = DiagLogSettings::FromEnvironment();
  EXPECT_EQ(s.severity, "info");
  EXPECT_EQ(s.verbosity, "2");
  EXPECT_EQ(s.format, "json");
  // Clearing the variables tests the null result of getenv and also keeps these values from later
  // tests in the same process.
  unsetenv("RPC_LOG_SEVERITY");
  unsetenv("RPC_LOG_VERBOSITY");
  unsetenv("RPC_LOG_FORMAT");
  s = DiagLogSettings::FromEnvironment();
  EXPECT_EQ(s.severity, "");
  EXPECT_EQ(s.verbosity, "");
  EXPECT_EQ(s.format, "");
}

TEST_F(DiagLogTest, FatalExitsOneWhetherOrNotTheLineIsWritten) {
  struct Case {
    DiagLogSettings settings;
    const char* stderr_regex;
  };
  // These logs use the default sink and clock, so the time is matched by shape only. The anchors
  // make the pattern cover all of standard error: "^$" requires that a silenced log writes
  // nothing.
  const Case cases[] = {
      {{"", "", ""}, "^[0-9/]{10} [0-9:]{8} FATAL: \\[core\\] bad registration\n$"},
      {{"", "", "json"},
       "^\\{\"message\":\"\\[core\\] bad registration\",\"severity\":\"FATAL\"\\}\n$"},
      {{"off", "", ""}, "^$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(DiagLog(c.settings).Fatal("core", "bad registration"), testing::ExitedWithCode(1),
                c.stderr_regex);
  }
}

TEST_F(DiagLogTest, ProcessWideLogReadsTheEnvironmentOnce) {
  // The log must not have been built earlier in the parent, as a forked child would inherit it
  // with its old threshold. Status 7 means that both calls gave one object and that the later
  // "off" had no effect; 8 means either failed.
  EXPECT_EXIT(
      {
        setenv("RPC_LOG_SEVERITY", "INFO", 1);
        DiagLog& d = Diag();
        setenv("RPC_LOG_SEVERITY", "off", 1);
        std::_Exit(&d == &Diag() && Diag().Enabled(Severity::kInfo) ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace kelm::rpc
