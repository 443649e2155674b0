#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace kelm::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(long long ms) { return system_clock::time_point(milliseconds(ms)); }

// Each test names the zone it needs; the per-second cache is keyed by the
// second only, so tests in different zones use different instants.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(AppendDateTime, FormatsLocalTime) {
  struct Case {
    const char* tz;
    long long ms;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", 1738331107'999, "2025/01/31 13:45:07 "},   // truncated, not rounded
      {"UTC0", 1738331108'000, "2025/01/31 13:45:08 "},   // the cache moves on
      {"UTC0", -1, "1969/12/31 23:59:59 "},               // before the epoch floors
      {"JST-9", 1738306800'000, "2025/01/31 16:00:00 "},  // 07:00 UTC, 24-hour clock
      {"JST-9", 946655999'000, "2000/01/01 00:59:59 "},   // date rolls over in local time
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    std::string out = "x";
    AppendDateTime(&out, At(c.ms));
    EXPECT_EQ(out, std::string("x") + c.want) << c.tz << " " << c.ms;
  }
}

struct Captured {
  std::vector<std::string> entries;
  Logger logger{[this](std::string_view e) { entries.emplace_back(e); },
                [] { return At(1738331107'000); }};
};

TEST(Logger, OneEntryPerPrintWithNewlineOnlyWhenMissing) {
  SetZone("UTC0");
  struct Case {
    std::string message;
    std::string want;
  };
  const std::string prefix = "2025/01/31 13:45:07 ";
  const Case cases[] = {
      {"server listening at [::]:50051", prefix + "server listening at [::]:50051\n"},
      {"ends with newline\n", prefix + "ends with newline\n"},
      {"two\n\n", prefix + "two\n\n"},
      {"first\nsecond", prefix + "first\nsecond\n"},  // inner break: still one entry
      {"", prefix + "\n"},
      {std::string("nul\0byte", 8), prefix + std::string("nul\0byte\n", 9)},
      {std::string(200000, 'a'), prefix + std::string(200000, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    Captured cap;
    cap.logger.Print(c.message);
    ASSERT_EQ(cap.entries.size(), 1u);
    EXPECT_EQ(cap.entries[0], c.want);
  }
}

TEST(Logger, ConcurrentWritersNeverShareTheSink) {
  SetZone("UTC0");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string out;  // guarded by the logger's lock alone
  Logger logger(
      [&](std::string_view e) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        for (char ch : e) {  // slow, byte by byte, to widen any gap
          out.push_back(ch);
          if (ch == ' ') std::this_thread::yield();
        }
        inside.fetch_sub(1);
      },
      [] { return At(0); });

  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string line = "writer " + std::to_string(t) + " says hello";
      for (int i = 0; i < kLines; ++i) logger.Print(line);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped);
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    const bool whole = line.size() == 39 && line.rfind("1970/01/01 00:00:00 writer ", 0) == 0 &&
                       line[27] >= '0' && line[27] < '0' + kThreads &&
                       line.compare(28, 11, " says hello") == 0;
    EXPECT_TRUE(whole) << line;
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LoggerDeathTest, FatalWritesTheLineToStderrAndExitsOne) {
  EXPECT_EXIT(Logger().Fatal("failed to listen: boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to listen: boom\n$");
  EXPECT_EXIT(Fatal("via the default"), testing::ExitedWithCode(1), " via the default\n$");
}

TEST(LoggerDeathTest, ClosedStderrPipeEndsTheProcessBySignal) {
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left behind
        Logger logger;
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        logger.Print("nobody reads this");
        std::_Exit(4);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace kelm::log
