// The real binary as a process: how it ends, with standard error gone or by
// a signal, its diagnostic log settings, the bytes a connection sees before
// any call, and a grpcio client (its ports are in ports_test.cc). Loopback only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/e2e_support.h"
#include "test/support/core_process.h"
#include "test/support/h2_client.h"
#include "test/support/process.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

// Started with no standard error at all, its log writes fail; that is no
// reason to end, and no socket may take the place of the missing stream.
TEST(ServerProcessTest, ClosedStandardErrorIsNoReasonToEnd) {
  const uint16_t port = FreePort();
  SpawnOutput output;
  output.err = SpawnOutput::kClosed;
  const StatusOr<pid_t> spawned =
      Spawn(CORE_BINARY, {"./core", "-port", std::to_string(port)}, output);
  ASSERT_TRUE(spawned.ok()) << spawned.status().message();
  const pid_t pid = *spawned;

  int status = 0;
  bool ended = false;
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    H2Client client;
    if (client.Connect(port)) {
      got = ReadRaw(client.fd(), 2s);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  EXPECT_FALSE(ended) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                      << ", exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(got.bytes, kServerSettings);
  if (!ended) {
    kill(pid, SIGKILL);  // our own child, not yet reaped
    waitpid(pid, &status, 0);
  }
}

TEST(ServerProcessTest, TerminatingSignalsEndItAtOnceWithNothingWritten) {
  for (const int sig : {SIGINT, SIGHUP, SIGTERM}) {
    CoreProcess core;
    ASSERT_TRUE(StartCore(core, {"-port", "0"})) << sig;
    H2Client client;  // an open connection does not hold the process up
    ASSERT_TRUE(client.Connect(core.port()));
    ASSERT_TRUE(client.Handshake());

    const ProcessResult r = EndCore(core, sig);
    EXPECT_EQ(r.term_signal, sig);
    EXPECT_EQ(r.exit_code, -1) << sig;
    EXPECT_EQ(r.err, core.startup_line()) << sig;
    EXPECT_TRUE(client.WaitClosed(5s)) << sig;
  }
}

TEST(ServerProcessTest, DiagnosticLogFollowsItsEnvironmentSettings) {
  enum class Lines { kNone, kText, kJson };
  const struct {
    std::vector<std::string> env;
    Lines lines;
  } cases[] = {
      {{}, Lines::kNone},
      {{"RPC_LOG_SEVERITY=WARNING"}, Lines::kNone},
      {{"RPC_LOG_VERBOSITY=99"}, Lines::kNone},
      {{"RPC_LOG_FORMAT=json"}, Lines::kNone},
      {{"RPC_LOG_SEVERITY=INFO"}, Lines::kText},
      {{"RPC_LOG_SEVERITY=info", "RPC_LOG_VERBOSITY=2"}, Lines::kText},
      {{"RPC_LOG_SEVERITY=INFO", "RPC_LOG_FORMAT=json"}, Lines::kJson},
      {{"RPC_LOG_SEVERITY=info", "RPC_LOG_FORMAT=JSON"}, Lines::kJson},
  };
  const std::regex text_line("^" + kDateTime + R"(INFO: \[(core|transport)\] .+$)");
  const std::regex json_line(R"(^\{"message":"\[(core|transport)\] .+","severity":"INFO"\}$)");
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.env);
    CoreProcess core;
    ASSERT_TRUE(StartCore(core, {"-port", "0"}, c.env)) << label;

    // Connections that end: one the client drops after set-up, one that
    // opens with HTTP/1.1 and is dropped by the server.
    {
      H2Client dropped;
      ASSERT_TRUE(dropped.Connect(core.port()));
      ASSERT_TRUE(dropped.Handshake());
    }
    H2Client http1;
    ASSERT_TRUE(http1.Connect(core.port()));
    ASSERT_TRUE(http1.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(http1.WaitClosed(5s));

    if (c.lines == Lines::kNone) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(core.Stderr(), core.startup_line()) << label;
      EndCore(core);
      continue;
    }
    EXPECT_TRUE(core.WaitForStderr("[transport] ", kStartTimeout)) << label;
    const std::string err = core.Stderr();
    ASSERT_EQ(err.rfind(core.startup_line(), 0), 0u) << label << ": " << err;
    const std::string diag = err.substr(core.startup_line().size());
    const std::regex& line_form = c.lines == Lines::kText ? text_line : json_line;
    bool core_tag = false, transport_tag = false;
    std::size_t begin = 0;
    while (begin < diag.size()) {
      const std::size_t end = diag.find('\n', begin);
      ASSERT_NE(end, std::string::npos) << label << ": unterminated line in " << diag;
      const std::string line = diag.substr(begin, end - begin);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, line_form)) << label << ": " << line;
      if (m.size() > 1) (m[1] == "core" ? core_tag : transport_tag) = true;
      begin = end + 1;
    }
    EXPECT_TRUE(core_tag) << label << ": " << diag;
    EXPECT_TRUE(transport_tag) << label << ": " << diag;
    EndCore(core);
  }
}

// One event loop per CPU it may run on: started under a smaller affinity mask
// (as taskset or a container's cpuset would give it), it starts fewer loops.
TEST(ServerProcessTest, EventLoopsFollowTheCpusItMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
  const auto threads_under = [&](int cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &set), ++taken;
    }
    // The child inherits this thread's mask; the test's own is put back at once.
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    CoreProcess core;
    const bool started = StartCore(core, {"-port", "0"});
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(started);
    H2Client client;  // answered once the loops run
    EXPECT_TRUE(client.Connect(core.port()) && client.Handshake());
    const std::string tasks = "/proc/" + std::to_string(core.pid()) + "/task";
    std::ptrdiff_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    EndCore(core);
    return n;
  };
  const std::ptrdiff_t one = threads_under(1);
  const std::ptrdiff_t two = threads_under(2);
  EXPECT_GT(one, 1);
  EXPECT_EQ(two - one, 1) << "one more loop for one more CPU";
}

TEST(ServerProcessTest, SilentClientGetsOnlyTheServerSettingsAndOthersAreServed) {
  CoreProcess core;
  ASSERT_TRUE(StartCore(core, {"-port", "0"}));
  H2Client silent;
  ASSERT_TRUE(silent.Connect(core.port()));
  const Received got = ReadRaw(silent.fd(), 300ms);
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(got.bytes, kServerSettings);

  H2Client other;
  ASSERT_TRUE(other.Connect(core.port()));
  EXPECT_TRUE(other.Handshake());
  EXPECT_EQ(core.Stderr(), core.startup_line());
  EndCore(core);
}

TEST(ServerProcessTest, WrongOpeningGetsTheSettingsThenTheEndWithoutGoaway) {
  const std::string preface(kClientPreface);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"PING first", preface + PingFrame({1, 2, 3, 4, 5, 6, 7, 8})},
      {"WINDOW_UPDATE first", preface + WindowUpdateFrame(0, 1000)},
      {"HEADERS first", preface + HeadersFrameFromBlock(1, "\x83", true)},
      {"wrong preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + SettingsFrame({})},
  };
  CoreProcess core;
  ASSERT_TRUE(StartCore(core, {"-port", "0"}));
  for (const auto& c : cases) {
    H2Client client;
    ASSERT_TRUE(client.Connect(core.port()));
    ASSERT_TRUE(client.Send(c.bytes));
    const Received got = ReadRaw(client.fd(), 5s);
    EXPECT_TRUE(got.ended) << c.name;
    EXPECT_EQ(got.bytes, kServerSettings) << c.name;
  }
  EXPECT_EQ(core.Stderr(), core.startup_line());
  EndCore(core);
}

// A real client, Debian's python3-grpcio, against the binary.
TEST(ServerProcessTest, GrpcioClientSeesTheAnswerAndTheRefusals) {
  CoreProcess core;
  ASSERT_TRUE(StartCore(core, {"-port", "0"}));
  const ProcessResult r =
      RunProcess("/usr/bin/python3",
                 {"/usr/bin/python3", GRPC_SMOKE_SCRIPT, std::to_string(core.port()),
                  "/core.Core/Check", "/core.Core/X", "/x.Y/Check"},
                 60s);
  if (r.exit_code == 77) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "/core.Core/Check OK 080112026f6b\n"
            "/core.Core/X UNIMPLEMENTED unknown method X for service core.Core\n"
            "/x.Y/Check UNIMPLEMENTED unknown service x.Y\n");
  // Only the answered call logs, its two lines; refusals log nothing.
  const std::string log = core.Stderr().substr(core.startup_line().size());
  EXPECT_THAT(log, testing::MatchesRegex("[0-9/]{10} [0-9:]{8} metadata: \\[\\]\n"
                                         "[0-9/]{10} [0-9:]{8} SDK Version: v1\n"));
  EndCore(core);
}

}  // namespace
}  // namespace kelm::test
