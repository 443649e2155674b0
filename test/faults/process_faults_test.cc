// The real binary against faults of its surroundings: a client that never
// reads, a descriptor limit reached while accepting or before serving, and a
// long run of short connections (standard error's faults are in
// stderr_faults_test.cc). What holds in each: no answer is lost, nothing
// spins (CPU time from /proc stays flat while the process waits), nothing
// grows. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/faults/fault_support.h"
#include "test/support/core_process.h"
#include "test/support/h2_client.h"
#include "test/support/process.h"

namespace kelm::test::faults {
namespace {

using namespace std::chrono_literals;

// Working through what a never-reading peer sent before it stalled.
constexpr auto kBacklogWait = 20s * kSlowdown;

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

TEST(ProcessFaultsTest, PeerThatNeverReadsIsHeldBackWithoutSpinningOrGrowing) {
  CoreProcess core;
  ASSERT_TRUE(StartIdle(core, CORE_BINARY));
  // One on each event loop of a two-core machine, the stuck peer's own included.
  auto other = ConnectAndSetUp(core.port());
  auto other2 = ConnectAndSetUp(core.port());
  const long rss_start = ResidentKiB(core);

  StuckPeer stuck;
  ASSERT_TRUE(stuck.Connect(core.port()));
  ASSERT_TRUE(stuck.SendUntilStalled()) << stuck.calls() << " calls sent and still read";
  // What the server took in before it stopped reading is answered (and
  // logged) once the log stops growing.
  ASSERT_TRUE(WaitForQuietLog(core, kBacklogWait)) << "the log keeps growing";
  const long rss_stalled = ResidentKiB(core);
  EXPECT_LE(CpuSecondsWhileWaiting(core.pid()), kIdleCpuSeconds);
  const long rss_later = ResidentKiB(core);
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
  CoreProcess core;
  ASSERT_TRUE(StartIdle(core, CORE_BINARY));
  const int idle_fds = core.OpenFds();
  {
    StuckPeer stuck;
    ASSERT_TRUE(stuck.Connect(core.port()));
    ASSERT_TRUE(stuck.SendUntilStalled()) << stuck.calls() << " calls sent and still read";
    ASSERT_TRUE(WaitForQuietLog(core, kBacklogWait)) << "the log keeps growing";
    EXPECT_EQ(core.OpenFds(), idle_fds + 1);
  }  // closed with unread data: a reset
  EXPECT_EQ(SettleFds(core, idle_fds), idle_fds);
  auto next = ConnectAndSetUp(core.port());
  EXPECT_TRUE(CallOk(*next, 1, kCallTimeout));
}

// The descriptor limit is set by prlimit(1) before it runs `core`, so that
// the process meets it from its start: its event loops have served nothing
// when the first connections come.
constexpr char kPrlimit[] = "/usr/bin/prlimit";

// 64, or more where the event loops (one per CPU, three descriptors each)
// would leave fewer than 40 for connections.
int DescriptorLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::max(64, 3 * cpus + 40);
}

// Those of `clients` the server has accepted: its SETTINGS waits to be read.
std::vector<H2Client*> Accepted(const std::vector<std::unique_ptr<H2Client>>& clients) {
  std::vector<H2Client*> out;
  for (const auto& c : clients) {
    pollfd p{c->fd(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1) out.push_back(c.get());
  }
  return out;
}

TEST(ProcessFaultsTest, DescriptorExhaustionBacksOffQuietlyAndRecovers) {
  if (VptrChecked()) {
    GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own for a pipe, and the server "
                    "here is left with none: it would report a fault that is the tool's";
  }
  const int limit = DescriptorLimit();
  CoreProcess core;
  ASSERT_TRUE(
      core.Start(kPrlimit, {"--nofile=" + std::to_string(limit), "--", CORE_BINARY, "-port", "0"})
          .ok());

  // A burst well past the limit, at once: accept(2) soon fails with EMFILE,
  // while the loops take their first connections; the rest waits in the
  // listen queue while the accept loop backs off.
  const int burst_size = std::max(400, 4 * limit);
  std::vector<std::unique_ptr<H2Client>> burst;
  for (int i = 0; i < burst_size; ++i) {
    burst.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(burst.back()->Connect(core.port())) << "connection " << i << "\n" << core.Stderr();
  }
  // The back-off has reached its 1 s ceiling after ~1.3 s of failures.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(core.Running()) << core.Stderr();
  EXPECT_LE(CpuSecondsWhileWaiting(core.pid()), kIdleCpuSeconds);
  // Connections already accepted are served meanwhile.
  const std::vector<H2Client*> accepted = Accepted(burst);
  ::testing::Test::RecordProperty("served_at_limit", std::to_string(accepted.size()));
  ASSERT_GE(accepted.size(), 4u);
  ASSERT_LT(accepted.size(), burst.size()) << "every connection was accepted";
  for (H2Client* c : accepted) {
    ASSERT_TRUE(c->Handshake(kCallTimeout));
    EXPECT_TRUE(CallOk(*c, 1, kCallTimeout));
  }

  // Freed descriptors let the queued connections in, each at its next try:
  // the burst's, then the limit's worth of new clients, as many at once as
  // fit beside the server's own descriptors.
  burst.clear();
  constexpr int kAtOnce = 16;
  for (int done = 0; done < limit; done += kAtOnce) {
    std::vector<std::unique_ptr<H2Client>> round;
    for (int i = 0; i < kAtOnce; ++i) round.push_back(Connect(core.port()));
    for (auto& c : round) {
      ASSERT_TRUE(c->Handshake(kCallTimeout)) << "client " << done + (&c - round.data());
      EXPECT_TRUE(CallOk(*c, 1, kCallTimeout));
    }
  }
  EXPECT_TRUE(core.Running());
  EXPECT_EQ(core.UnexpectedStderr(), std::vector<std::string>{});
}

// A process that cannot make its event loops says so and exits, as it does
// for any failure to serve.
TEST(ProcessFaultsTest, NoDescriptorsForTheEventLoopsFailsServing) {
  if (VptrChecked()) GTEST_SKIP() << "UBSan's vptr check needs a descriptor of its own";
  // The listener takes the last descriptor.
  const ProcessResult r = RunProcess(
      kPrlimit, {kPrlimit, "--nofile=4", "--", CORE_BINARY, "-port", "0"}, 10s * kSlowdown);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("failed to serve: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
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
  CoreProcess core;
  ASSERT_TRUE(StartIdle(core, CORE_BINARY));
  const int idle_fds = core.OpenFds();
  Churn(core.port(), 1000);
  ASSERT_EQ(SettleFds(core, idle_fds), idle_fds);
  const long rss_warm = ResidentKiB(core);

  Churn(core.port(), 9000);
  EXPECT_EQ(SettleFds(core, idle_fds), idle_fds);
  const long rss_end = ResidentKiB(core);
  ::testing::Test::RecordProperty("rss_warm_kib", std::to_string(rss_warm));
  ::testing::Test::RecordProperty("rss_end_kib", std::to_string(rss_end));
  // A leak of even a few hundred bytes per connection would show here.
  if (CheckResidentMemory()) {
    EXPECT_LE(rss_end, rss_warm + 2048) << "warm " << rss_warm << " KiB, end " << rss_end;
  }
}

}  // namespace
}  // namespace kelm::test::faults
