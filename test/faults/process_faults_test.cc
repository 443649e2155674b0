// The real binary against faults of its surroundings: a client that never
// reads, standard error that nobody reads or that is gone, a descriptor
// limit reached while accepting, and a long run of short connections. What
// holds in each: no answer or log line is lost, nothing spins (CPU time from
// /proc stays flat while the process waits), nothing grows. Loopback only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/fault_support.h"
#include "test/support/h2_client.h"
#include "test/support/process.h"

namespace kelm::test::faults {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kCallTimeout = 5s;
// CPU time allowed over a 2 s wait in which the process has nothing to do:
// timer wake-ups cost next to nothing, a spinning thread would take ~2 s.
constexpr double kIdleCpuSeconds = 0.2;
constexpr auto kIdleWindow = 2s;
// Working through what a never-reading peer sent before it stalled.
constexpr auto kBacklogWait = 20s * kSlowdown;

// Resident-memory bounds are the server's own; under a sanitizer the figure
// is still recorded but left unchecked (see kSanitized).
bool CheckResidentMemory() {
  if (kSanitized) std::printf("[ note     ] resident-memory bound not checked under a sanitizer\n");
  return !kSanitized;
}

// CPU seconds the process burns during kIdleWindow.
double CpuSecondsWhileWaiting(pid_t pid) {
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(kIdleWindow);
  const double seconds =
      static_cast<double>(CpuTicks(pid) - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  ::testing::Test::RecordProperty("idle_cpu_ms", std::to_string(static_cast<int>(seconds * 1e3)));
  return seconds;
}

// `core -port 0` with its stderr captured, past its start-up line.
class Core {
 public:
  ::testing::AssertionResult Start() {
    if (Status s = proc_.Start(CORE_BINARY, {"./core", "-port", "0"}); !s.ok()) {
      return ::testing::AssertionFailure() << s.message();
    }
    if (!proc_.WaitForStderr("\n", kStartTimeout)) {
      return ::testing::AssertionFailure() << "no start-up line: " << proc_.Stderr();
    }
    startup_line_ = proc_.Stderr();
    const auto port = StartupPort(startup_line_);
    if (!port) return ::testing::AssertionFailure() << "not a start-up line: " << startup_line_;
    port_ = *port;
    // The event loops (one per core) start after that line and take their
    // descriptors with their first connection; one served connection each,
    // closed again, leaves the process at its idle set.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      H2Client c;
      if (!c.Connect(port_) || !c.Handshake() || !CallOk(c, 1, kCallTimeout)) {
        return ::testing::AssertionFailure() << "first calls failed";
      }
    }
    std::this_thread::sleep_for(200ms);
    return ::testing::AssertionSuccess();
  }
  pid_t pid() const { return proc_.pid(); }
  uint16_t port() const { return port_; }
  std::string Stderr() { return proc_.Stderr(); }
  // True once stderr has not grown for a second, within `limit`.
  bool WaitForQuietLog(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t size = proc_.Stderr().size();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1s);
      const std::size_t now = proc_.Stderr().size();
      if (now == size) return true;
      size = now;
    }
    return false;
  }
  std::unique_ptr<H2Client> Connect() {
    auto c = std::make_unique<H2Client>();
    EXPECT_TRUE(c->Connect(port_));
    return c;
  }
  std::unique_ptr<H2Client> ConnectAndSetUp() {
    auto c = Connect();
    EXPECT_TRUE(c->Handshake());
    c->set_auto_ack_settings(true);
    c->set_auto_ack_pings(true);
    return c;
  }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
  std::string startup_line_;
};

// Writes all of `bytes` to the socket, waiting at most `limit` for room.
bool SendAll(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

// Reads frames until `want` streams have ended or nothing comes for `quiet`;
// returns how many ended with grpc-status 0 (*others gets the rest).
std::size_t ReadAnswers(H2Client& client, std::size_t want, std::chrono::milliseconds quiet,
                        std::size_t* others) {
  std::size_t ok = 0;
  while (ok + *others < want) {
    const auto f = client.ReadFrame(quiet);
    if (!f) break;
    if (f->type == kRstStream) ++*others;
    if (f->type == kHeaders && f->end_stream()) {
      ++(FindField(f->fields, "grpc-status") == "0" ? ok : *others);
    }
  }
  return ok;
}

// Waits until the process holds `fds` descriptors again; the count it has.
int SettleFds(pid_t pid, int fds) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int now = OpenFds(pid);
  while (now != fds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = OpenFds(pid);
  }
  return now;
}

TEST(ProcessFaultsTest, PeerThatNeverReadsIsHeldBackWithoutSpinningOrGrowing) {
  Core core;
  ASSERT_TRUE(core.Start());
  // One on each event loop of a two-core machine, the stuck peer's own included.
  auto other = core.ConnectAndSetUp();
  auto other2 = core.ConnectAndSetUp();
  const long rss_start = ResidentKiB(core.pid());

  StuckPeer stuck;
  ASSERT_TRUE(stuck.Connect(core.port()));
  ASSERT_TRUE(stuck.SendUntilStalled()) << stuck.calls() << " calls sent and still read";
  // What the server took in before it stopped reading is answered (and
  // logged) once the log stops growing.
  ASSERT_TRUE(core.WaitForQuietLog(kBacklogWait)) << "the log keeps growing";
  const long rss_stalled = ResidentKiB(core.pid());
  EXPECT_LE(CpuSecondsWhileWaiting(core.pid()), kIdleCpuSeconds);
  const long rss_later = ResidentKiB(core.pid());
  ::testing::Test::RecordProperty("calls_before_stall", std::to_string(stuck.calls()));
  ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(rss_later - rss_start));
  // Answers held for the peer are bounded (about 1 MiB plus what one read
  // brought), so memory neither grows while it waits nor climbs far at all.
  if (CheckResidentMemory()) {
    EXPECT_LE(rss_later, rss_stalled + 1024);
    EXPECT_LE(rss_later - rss_start, 32 * 1024) << stuck.calls() << " calls";
  }
  EXPECT_TRUE(CallOk(*other, 1, kCallTimeout));
  EXPECT_TRUE(CallOk(*other2, 1, kCallTimeout));

  // Once the peer reads, every call it sent is answered.
  std::thread writer([&] { EXPECT_TRUE(SendAll(stuck.client().fd(), stuck.unsent(), 60s)); });
  std::size_t failed = 0;
  EXPECT_EQ(ReadAnswers(stuck.client(), stuck.calls(), 10s, &failed), stuck.calls());
  EXPECT_EQ(failed, 0u);
  writer.join();
}

// Held back, the connection is not being read; its peer leaving must still
// free it.
TEST(ProcessFaultsTest, PeerThatNeverReadsAndLeavesIsFreed) {
  Core core;
  ASSERT_TRUE(core.Start());
  const int idle_fds = OpenFds(core.pid());
  {
    StuckPeer stuck;
    ASSERT_TRUE(stuck.Connect(core.port()));
    ASSERT_TRUE(stuck.SendUntilStalled()) << stuck.calls() << " calls sent and still read";
    ASSERT_TRUE(core.WaitForQuietLog(kBacklogWait)) << "the log keeps growing";
    EXPECT_EQ(OpenFds(core.pid()), idle_fds + 1);
  }  // closed with unread data: a reset
  EXPECT_EQ(SettleFds(core.pid(), idle_fds), idle_fds);
  auto next = core.ConnectAndSetUp();
  EXPECT_TRUE(CallOk(*next, 1, kCallTimeout));
}

// Log lines of one connection's calls, in the order the log has them.
struct LogCheck {
  std::map<int, std::vector<std::string>> per_connection;
  std::vector<std::string> bad_lines;
};

// Every line after the start-up line must be one of Check's two lines, for
// a call labelled c<connection>-<call>.
LogCheck SplitLog(const std::string& log) {
  static const std::regex kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (metadata: \[|SDK Version: )c(\d+)-(\d+)\]?)");
  LogCheck out;
  std::size_t begin = log.find('\n') + 1;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    begin = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, kLine) || (m[1] == "metadata: [") != line.ends_with("]")) {
      out.bad_lines.push_back(line);
      continue;
    }
    out.per_connection[std::stoi(m[2])].push_back((m[1] == "metadata: [" ? "m" : "s") + m[3].str());
  }
  return out;
}

TEST(ProcessFaultsTest, FullStderrPipeStallsCallsWithoutSpinningAndLosesNoLine) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int log_in = pipe_fds[0];
  ASSERT_GT(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  SpawnedCore core;
  ASSERT_TRUE(core.Start(CORE_BINARY, {"-port", "0"}, pipe_fds[1]));
  close(pipe_fds[1]);
  std::string log;
  ASSERT_TRUE(ReadUntil(log_in, "\n", kStartTimeout, &log));
  const auto port = StartupPort(log);
  ASSERT_TRUE(port.has_value()) << log;

  // Two connections, so that on two cores both event loops meet the full
  // pipe: one blocks in write(2), the other waits for the logger's lock.
  constexpr int kConnections = 2;
  constexpr int kCalls = 150;  // ~10 KiB of log, over twice the pipe
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(clients.back()->Connect(*port));
    ASSERT_TRUE(clients.back()->Handshake());
    std::string calls;
    for (int i = 0; i < kCalls; ++i) {
      const std::string label = "c" + std::to_string(c) + "-" + std::to_string(i);
      calls += CheckCall(*clients.back(), 1 + 2 * i, label, label);
    }
    ASSERT_TRUE(clients.back()->Send(calls));
  }
  std::vector<std::size_t> answered(kConnections, 0), failed(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    answered[c] = ReadAnswers(*clients[c], kCalls, 500ms, &failed[c]);
    EXPECT_LT(answered[c], static_cast<std::size_t>(kCalls)) << "pipe not full for " << c;
  }
  EXPECT_LE(CpuSecondsWhileWaiting(core.pid()), kIdleCpuSeconds);

  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[4096];
    while (!stop) {
      pollfd p{log_in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(log_in, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      log.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int c = 0; c < kConnections; ++c) {
    answered[c] += ReadAnswers(*clients[c], kCalls - answered[c], kCallTimeout, &failed[c]);
    EXPECT_EQ(answered[c], static_cast<std::size_t>(kCalls)) << c;
    EXPECT_EQ(failed[c], 0u) << c;
  }
  // Lines are written before the answers leave, so all are in the pipe now.
  std::this_thread::sleep_for(200ms);
  stop = true;
  drain.join();
  close(log_in);

  LogCheck got = SplitLog(log);
  EXPECT_TRUE(got.bad_lines.empty()) << got.bad_lines.front();
  for (int c = 0; c < kConnections; ++c) {
    std::vector<std::string> want;
    for (int i = 0; i < kCalls; ++i) {
      want.push_back("m" + std::to_string(i));
      want.push_back("s" + std::to_string(i));
    }
    EXPECT_EQ(got.per_connection[c], want) << "connection " << c;
  }
}

TEST(ProcessFaultsTest, StderrPipeWithoutReaderEndsItBySigpipeAtTheNextLine) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  SpawnedCore core;
  ASSERT_TRUE(core.Start(CORE_BINARY, {"-port", "0"}, pipe_fds[1]));
  close(pipe_fds[1]);
  std::string log;
  ASSERT_TRUE(ReadUntil(pipe_fds[0], "\n", kStartTimeout, &log));
  const auto port = StartupPort(log);
  ASSERT_TRUE(port.has_value()) << log;
  close(pipe_fds[0]);

  // A connection writes nothing to the log, so the process lives on.
  H2Client client;
  ASSERT_TRUE(client.Connect(*port));
  ASSERT_TRUE(client.Handshake());
  EXPECT_FALSE(core.Reap(300ms).has_value());

  // The call's first log line meets the broken pipe.
  ASSERT_TRUE(client.Send(CheckCall(client, 1, "x", "y")));
  const auto status = core.Reap(kCallTimeout);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
}

TEST(ProcessFaultsTest, DescriptorExhaustionBacksOffQuietlyAndRecovers) {
  if (VptrChecked()) {
    GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own for a pipe, and the server "
                    "here is left with none: it would report a fault that is the tool's";
  }
  Core core;
  ASSERT_TRUE(core.Start());
  // A few descriptors to spare, so accept(2) soon fails with EMFILE.
  const int open_now = OpenFds(core.pid());
  ASSERT_GT(open_now, 0);
  const rlimit limit{static_cast<rlim_t>(open_now + 6), static_cast<rlim_t>(open_now + 6)};
  ASSERT_EQ(prlimit(core.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<H2Client>> served;
  std::unique_ptr<H2Client> refused;
  for (int i = 0; i < 32 && !refused; ++i) {
    auto c = core.Connect();
    if (c->Handshake(1s)) {
      served.push_back(std::move(c));
    } else {
      refused = std::move(c);
    }
  }
  ASSERT_TRUE(refused) << "every connection was accepted";
  ASSERT_GE(served.size(), 4u);
  ::testing::Test::RecordProperty("served_at_limit", std::to_string(served.size()));
  // These wait in the listen queue while the accept loop backs off.
  std::vector<std::unique_ptr<H2Client>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(core.Connect());

  // The back-off has reached its 1 s ceiling after ~1.3 s of failures.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(CpuSecondsWhileWaiting(core.pid()), kIdleCpuSeconds);
  // Connections already open are served meanwhile.
  EXPECT_TRUE(CallOk(*served.front(), 1, kCallTimeout));
  const std::string err = core.Stderr();
  EXPECT_EQ(err.find("accept"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed to serve"), std::string::npos) << err;

  // Freed descriptors let the queued connections in, each at its next try.
  refused.reset();
  for (int i = 0; i < 4; ++i) served.pop_back();
  for (auto& c : waiting) {
    ASSERT_TRUE(c->Handshake(kCallTimeout));
    EXPECT_TRUE(CallOk(*c, 1, kCallTimeout));
  }
  EXPECT_TRUE(CallOk(*served.front(), 3, kCallTimeout));
}

// Opens and closes `count` connections, a few at a time: every third makes
// a call, every third only sets up, the rest close unused.
void Churn(uint16_t port, int count) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += kThreads) {
        H2Client c;
        if (!c.Connect(port)) {
          ++failures;
          continue;
        }
        if (i % 3 == 2) continue;
        if (!c.Handshake()) ++failures;
        if (i % 3 == 0 && !CallOk(c, 1, kCallTimeout)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ProcessFaultsTest, TenThousandShortConnectionsLeaveNoGrowth) {
  Core core;
  ASSERT_TRUE(core.Start());
  const int idle_fds = OpenFds(core.pid());
  Churn(core.port(), 1000);
  ASSERT_EQ(SettleFds(core.pid(), idle_fds), idle_fds);
  const long rss_warm = ResidentKiB(core.pid());

  Churn(core.port(), 9000);
  EXPECT_EQ(SettleFds(core.pid(), idle_fds), idle_fds);
  const long rss_end = ResidentKiB(core.pid());
  ::testing::Test::RecordProperty("rss_warm_kib", std::to_string(rss_warm));
  ::testing::Test::RecordProperty("rss_end_kib", std::to_string(rss_end));
  // A leak of even a few hundred bytes per connection would show here.
  if (CheckResidentMemory()) {
    EXPECT_LE(rss_end, rss_warm + 2048) << "warm " << rss_warm << " KiB, end " << rss_end;
  }
}

}  // namespace
}  // namespace kelm::test::faults
