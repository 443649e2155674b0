/*
 * Checks the process helpers against real programs such as sh, sleep and head, first through
 * RunProcess, then through ChildProcess for children that are watched, signalled or left running.
 * Short timeouts are meant to expire, while kLong only bounds steps expected to finish by
 * themselves.
 */
#include "test/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelm::test {
namespace {

using std::chrono::milliseconds;
// Reached only when something hangs, so a passing test does not take this long.
constexpr milliseconds kLong(10000);

TEST(RunProcessTest, ReportsExitOutputAndSignals) {
  const struct {
    const char* script;
    int exit_code;
    int term_signal;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 3, 0, "out", "err"},
      {"printf %s \"$0\"", 0, 0, "name as given", ""},
      {"read x || exit 5", 5, 0, "", ""},  // stdin is empty
      {"printf partial; kill -TERM $$", -1, SIGTERM, "partial", ""},
  };
  for (const auto& c : cases) {
    // With sh -c, the argument after the script becomes $0, which is what the second case prints.
    const ProcessResult r =
        RunProcess("/bin/sh", {"/bin/sh", "-c", c.script, "name as given"}, kLong);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(RunProcessTest, KillsOnTimeoutAndReportsSpawnFailure) {
  // The 50 ms run out long before the 30 s sleep, so the status must come from the SIGKILL that
  // Wait sends.
  const ProcessResult slow = RunProcess("/bin/sleep", {"sleep", "30"}, milliseconds(50));
  EXPECT_EQ(slow.term_signal, SIGKILL);
  EXPECT_EQ(slow.exit_code, -1);

  // The failed exec is reported by posix_spawn itself, so there is no child to wait for and the
  // error text carries the path.
  const ProcessResult missing = RunProcess("/nonexistent/core", {"core"}, kLong);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_NE(missing.err.find("/nonexistent/core"), std::string::npos) << missing.err;
}

TEST(RunProcessTest, OutputLargerThanAPipeIsCaptured) {
  // A Linux pipe holds 64 KiB by default, so head would block partway unless the reader kept
  // draining. Zero bytes also show that output is stored by length, not as a C string.
  const ProcessResult r =
      RunProcess("/usr/bin/head", {"head", "-c", "1000000", "/dev/zero"}, kLong);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(1000000, '\0'));
}

TEST(RunProcessTest, ChildStartsCleanFromTheRunnersState) {
  // Neither an ignored SIGPIPE nor a descriptor without O_CLOEXEC may reach
  // the child; extra environment entries replace inherited ones.
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, so SIG_IGN is what
  // could leak.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The copy has no close-on-exec flag, and 99 is high enough to stand out in the child's
  // descriptor list.
  ASSERT_EQ(::dup2(fd, 99), 99);
  ::setenv("KELM_PROCESS_TEST", "inherited", 1);

  // In the child, /proc/self is the child itself, so grep and ls report the state they were
  // started with.
  const ProcessResult sig =
      RunProcess("/bin/grep", {"grep", "^SigIgn", "/proc/self/status"}, kLong);
  const ProcessResult fds = RunProcess("/bin/ls", {"ls", "/proc/self/fd"}, kLong);
  const ProcessResult env = RunProcess("/usr/bin/env", {"env"}, kLong, {"KELM_PROCESS_TEST=given"});

  // The runner's state is restored before the checks, since a failing ASSERT leaves the test at
  // once.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(99);
  ::close(fd);
  ::unsetenv("KELM_PROCESS_TEST");

  // The mask is hex, bit n-1 for signal n. glibc's spawn leaves its own
  // internal signals (32, 33) ignored; the classic ones must all be default.
  ASSERT_EQ(sig.out.rfind("SigIgn:\t", 0), 0u) << sig.out;
  // The prefix "SigIgn:" and its tab take 8 characters; the hex mask follows.
  const uint64_t ignored = std::stoull(sig.out.substr(8), nullptr, 16);
  // The constant covers bits 0 to 30, signals 1 to 31. An ignored SIGPIPE, signal 13, would show
  // as 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << sig.out;
  EXPECT_EQ(fds.out.find("99"), std::string::npos) << fds.out;
  EXPECT_NE(env.out.find("KELM_PROCESS_TEST=given\n"), std::string::npos);
  EXPECT_EQ(env.out.find("KELM_PROCESS_TEST=inherited"), std::string::npos);
}

TEST(ChildProcessTest, WaitsForStderrThenEndsBySignal) {
  ChildProcess child;
  // exec turns the shell into sleep, so SIGTERM hits the process that holds the pipes and no
  // grandchild keeps them open. "o" is printed before "ready", so it is already written when the
  // wait succeeds.
  ASSERT_TRUE(child.Start("/bin/sh", {"sh", "-c", "printf o; echo ready >&2; exec sleep 30"}).ok());
  ASSERT_TRUE(child.WaitForStderr("ready", kLong));
  child.Signal(SIGTERM);
  const ProcessResult r = child.Wait(kLong);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out, "o");
  EXPECT_EQ(r.err, "ready\n");
  EXPECT_EQ(child.Stderr(), "ready\n");
}

TEST(ChildProcessTest, WaitForStderrGivesUpWhenStderrCloses) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sh", {"sh", "-c", "echo other >&2"}).ok());
  // The shell's exit closes stderr, which ends this wait well before kLong.
  EXPECT_FALSE(child.WaitForStderr("ready", kLong));
  EXPECT_EQ(child.Wait(kLong).exit_code, 0);
}

TEST(ChildProcessTest, StderrToADescriptorOfOursAndAWaitThatLeavesItRunning) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ChildProcess child;
  ASSERT_TRUE(
      child.Start("/bin/sh", {"sh", "-c", "echo err >&2; sleep 0.3; exit 3"}, {}, fds[1]).ok());
  ::close(fds[1]);
  // The child sleeps 0.3 s, so 10 ms is too short and WaitExit must return without killing it.
  EXPECT_FALSE(child.WaitExit(milliseconds(10)).has_value());
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "still running";
  const std::optional<ProcessResult> ended = child.WaitExit(kLong);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_EQ(ended->err, "") << "not captured";
  char buf[16];
  // The child has ended, so its 4 bytes are already in the pipe and read does not block.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "err\n");
  ::close(fds[0]);
}

TEST(ChildProcessTest, DestructorKillsARunningChild) {
  // Declared outside the block so that the PID can be probed after the destructor has run.
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start("/bin/sleep", {"sleep", "30"}).ok());
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped as well: the PID no longer names our child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace kelm::test
