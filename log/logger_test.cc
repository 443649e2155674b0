/*
 * Checks the line log from the timestamp outwards: first the date text, then single entries
 * through a capturing sink, then the lock under several threads, and last real descriptors.
 * Injected clocks and sinks make the in-process results exact, while the tests that replace fd 2
 * or end the process do so in a child. Time zone and the per-thread timestamp cache are process
 * state carried from one test to the next, so a test that compares dates sets its zone first. The
 * concurrent tests join their threads or drain the child's output before judging what was written.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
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
  // The zone stays in force for the rest of the process. tzset is needed because localtime_r is
  // not required to reread TZ, and this runs before a test starts its threads since setenv is not
  // thread-safe.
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
    // A non-empty start shows that the date is appended and that earlier text survives.
    std::string out = "x";
    AppendDateTime(&out, At(c.ms));
    EXPECT_EQ(out, std::string("x") + c.want) << c.tz << " " << c.ms;
  }
}

// The sink captures this object's address and fills entries, so entries is declared first: it is
// built before the logger and outlives it. Each view is copied into a string because it points
// into a buffer the logger reuses for the next entry.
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
  // The NUL case passes explicit lengths, 8 and then 9 with the line feed, since a plain literal
  // would stop at the NUL. The 200000-byte case exceeds the 64 KiB a thread keeps, so it also
  // takes the path that releases the buffer.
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
  // No limit is passed, so it is 0 and even the shortest entry takes the lock exclusively.
  Logger logger(
      [&](std::string_view e) {
        // fetch_add returns the count before this call, so anything but 0 means another thread is
        // already in the sink.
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
    // 20 bytes of date plus 19 of "writer N says hello" make 39; the digit sits at index 27 and
    // the 11-byte tail starts at 28.
    const bool whole = line.size() == 39 && line.rfind("1970/01/01 00:00:00 writer ", 0) == 0 &&
                       line[27] >= '0' && line[27] < '0' + kThreads &&
                       line.compare(28, 11, " says hello") == 0;
    EXPECT_TRUE(whole) << line;
    start = end + 1;
    ++lines;
  }
  // Whole lines alone would not reveal a lost one, so the total must also be 4 * 200 = 800.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Logger, AnEntryPastTheWholeWriteLimitHasTheSinkToItself) {
  // Short entries share the lock; the long ones must still find nobody inside.
  constexpr std::size_t kLimit = 40;
  std::atomic<int> inside{0};
  std::atomic<bool> long_overlapped{false};
  Logger logger(
      [&](std::string_view e) {
        inside.fetch_add(1);
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        // Checked after the yields, which give other threads time to enter. Only a long entry
        // judges, because short ones may overlap each other.
        if (e.size() > kLimit && inside.load() != 1) long_overlapped = true;
        inside.fetch_sub(1);
      },
      [] { return At(0); }, kLimit);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      // With 20 bytes of date and a line feed, 60 becomes 81, over the limit of 40, and 5 becomes
      // 26, under it. The phase differs between threads 0, 1 and 2, so long and short entries
      // meet.
      for (int i = 0; i < 300; ++i) logger.Print(std::string(i % 3 == t % 3 ? 60 : 5, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(long_overlapped);
}

TEST(WholeWriteLimit, FollowsWhatTheKernelKeepsWhole) {
  char path[] = "/tmp/logger_test_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive, and nothing is left behind if an assertion ends the
  // test early.
  unlink(path);
  int pipe_fds[2];
  int sockets[2], datagrams[2], tiny[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, datagrams), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, tiny), 0);
  const int small = 1024;  // the kernel's floor, about 4.6 KiB, is what it gets
  ASSERT_EQ(setsockopt(tiny[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int null = open("/dev/null", O_WRONLY);
  const int zero = open("/dev/zero", O_WRONLY);
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  const struct {
    const char* what;
    int fd;
    std::size_t limit;
  } cases[] = {
      {"regular file", file, kAny},
      {"/dev/null", null, kAny},
      {"pipe", pipe_fds[1], PIPE_BUF},
      {"Unix stream socket", sockets[0], PIPE_BUF},
      {"Unix datagram socket", datagrams[0], 0},
      {"/dev/zero", zero, 0},
      {"closed fd", -1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeWriteLimit(c.fd), c.limit) << c.what;
  // A send buffer at the kernel's floor is cut in pieces under PIPE_BUF.
  EXPECT_GT(WholeWriteLimit(tiny[0]), 0u);
  // A buffer of about 4,600 bytes gives half of it less 128, roughly 2,170, against a PIPE_BUF of
  // 4096.
  EXPECT_LT(WholeWriteLimit(tiny[0]), std::size_t{PIPE_BUF});
  for (int fd : {file, pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], datagrams[0], datagrams[1],
                 tiny[0], tiny[1], null, zero}) {
    close(fd);
  }
}

// The process's own logger on a real fd 2: threads print lines of lengths on
// both sides of PIPE_BUF at once, each line one thread's letter throughout,
// and every line must come out whole.
class StderrKinds : public testing::TestWithParam<const char*> {};

std::string EntryOf(int thread, int i) {
  // The logger adds 21 bytes, so PIPE_BUF - 30 ends 9 under the limit and PIPE_BUF + 1 ends over
  // it; 70000 also outgrows the kept buffer. In 60 lines a thread uses each length 12 times.
  const std::size_t lengths[] = {40, PIPE_BUF - 30, PIPE_BUF + 1, 3 * PIPE_BUF, 70000};
  return std::string(lengths[(thread + i) % 5], static_cast<char>('a' + thread));
}

TEST_P(StderrKinds, ConcurrentLinesComeOutWhole) {
  constexpr int kThreads = 4, kLines = 60;
  const std::string kind = GetParam();
  int read_fd = -1, write_fd = -1;
  if (kind == "file") {
    char path[] = "/tmp/logger_test_XXXXXX";
    write_fd = mkstemp(path);
    // A second open gives the reader its own offset, starting at 0; a duplicate of write_fd would
    // share the writer's position.
    read_fd = open(path, O_RDONLY);
    unlink(path);
  } else if (kind == "pipe") {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_fd = fds[0], write_fd = fds[1];
  } else {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    read_fd = fds[0], write_fd = fds[1];
  }
  ASSERT_GE(read_fd, 0);
  ASSERT_GE(write_fd, 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(read_fd);
    // Must come before the Logger is built, as its constructor measures fd 2 to choose the
    // whole-write limit.
    dup2(write_fd, STDERR_FILENO);
    close(write_fd);
    Logger logger;  // sees the fd 2 it will write to
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) logger.Print(EntryOf(t, i));
      });
    }
    for (auto& th : threads) th.join();
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // test process.
    std::_Exit(0);
  }
  // While the parent held a write end, the read loop below would not see end of file on a pipe or
  // socket.
  close(write_fd);
  std::string out;
  char buf[65536];
  // Reading a file returns 0 at its current end, so the child must finish first. A pipe or socket
  // is drained before the wait instead, since a child blocked on a full one would not exit.
  if (kind == "file") {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (ssize_t n; (n = read(read_fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(read_fd);
  if (kind != "file") {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  constexpr std::size_t kDate = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::vector<int> seen(kThreads, 0);
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string_view line(out.data() + start, end - start);
    // Guards the index on the next line: the letter after the date names the thread.
    ASSERT_GT(line.size(), kDate);
    const int t = line[kDate] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    // Threads interleave, but each prints its own lines in order, so the count seen so far is the
    // i that rebuilds the expected text.
    EXPECT_EQ(line.substr(kDate), EntryOf(t, seen[static_cast<std::size_t>(t)]))
        << "line " << seen[static_cast<std::size_t>(t)] << " of thread " << t << " is mixed";
    ++seen[static_cast<std::size_t>(t)];
    start = end + 1;
  }
  for (int n : seen) EXPECT_EQ(n, kLines);
}

INSTANTIATE_TEST_SUITE_P(Logger, StderrKinds, testing::Values("file", "pipe", "socket"));

TEST(LoggerDeathTest, FatalWritesTheLineToStderrAndExitsOne) {
  EXPECT_EXIT(Logger().Fatal("failed to listen: boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to listen: boom\n$");
  // Goes through the free function and so through the process-wide logger.
  EXPECT_EXIT(Fatal("via the default"), testing::ExitedWithCode(1), " via the default\n$");
}

TEST(LoggerDeathTest, ClosedStderrPipeEndsTheProcessBySignal) {
  // Closing fds[0] leaves the pipe without a reader, so the write raises SIGPIPE. Status 3 would
  // mean the pipe was not created and 4 that Print returned; either fails the expectation.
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
