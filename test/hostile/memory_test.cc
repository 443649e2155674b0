// Attacks on the server's memory: what each connection and the server as a
// whole hold stays within their budgets, a well-behaved client on its own
// connection is served throughout, and the memory goes back to the system
// once the attackers go. Each attack runs twice: against a server with a
// budget of 256 MiB on two event loops, quick to fill, and against `core` as
// users run it (its default budget, one loop per CPU).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>

#include "test/hostile/attacks.h"
#include "test/hostile/hostile_fixture.h"

namespace kelm::test {
namespace {

constexpr std::size_t kServerBudget = 256 * kMiB;

enum class Setup { kShortened, kDefaults };
void PrintTo(Setup s, std::ostream* os) {
  *os << (s == Setup::kShortened ? "shortened" : "defaults");
}

class MemoryTest : public HostileTest, public ::testing::WithParamInterface<Setup> {
 protected:
  void SetUp() override {
    if (GetParam() == Setup::kDefaults) return StartDefaults();
    budget_ = kServerBudget;
    StartWithOptions(
        {"server_memory_budget_bytes=" + std::to_string(kServerBudget), "worker_threads=2"});
  }
};

TEST_P(MemoryTest, HpackBombThatStaysOpenOnOneConnection) {
  memory_bound_ = 64 * kMiB + kSlack;
  {
    auto a = Attacker();
    const Outcomes o = Bomb(*a, 500 / kScale, 30s * kSlowdown);
    for (const auto& [id, s] : o.streams) {
      EXPECT_FALSE(s.headers || s.status) << "stream " << id << " was answered";
    }
    // A few bombs fit in the connection's 64 MiB; the rest are refused.
    EXPECT_GE(Refused(o), 450u / kScale);
    const Frame* goaway = FindGoaway(o.connection);
    if (goaway != nullptr) {
      EXPECT_EQ(goaway->GoawayDebug(), "too_many_resets");
    }
  }
  EXPECT_EQ(ChecksRun("bomb"), 0u);
  ExpectMemoryReturns();
}

TEST_P(MemoryTest, HpackBombsOn64Connections) {
  memory_bound_ = budget_ + kSlack;
  const AttackOutcome o = HpackBombs([this] { return Attacker(); }, 64, 16 / kScale);
  EXPECT_EQ(o.answered, 0u);
  // 1,024 bombs of 16 MB: most cannot be held within 256 MiB.
  EXPECT_GE(o.refused, 64u * (16 / kScale) / 2);
  EXPECT_EQ(ChecksRun("bomb"), 0u);
  ExpectMemoryReturns();
}

TEST_P(MemoryTest, LargeHeaderListsHeldOnManyStreams) {
  memory_bound_ = 64 * kMiB + kSlack;
  {
    auto a = Attacker();
    // 1 MiB of literal fields per call, not indexed: the same bytes each time.
    HeaderFields fields = CheckHead("lists");
    for (int i = 0; i < 130; ++i)
      fields.emplace_back("x-list-" + std::to_string(i), std::string(8000, 'l'));
    const std::string block = LiteralBlock(fields);
    uint32_t sent = 0;
    for (; sent < 4096 / kScale; ++sent) {
      if (!a->Send(SplitBlock(2 * sent + 1, block, false))) break;  // the server closed
    }
    // About 60 fit in the connection's 64 MiB and are held to the end.
    Outcomes o;
    ReadOutcomes(*a, o, sent - std::min<uint32_t>(sent / 2, 100), 10s * kSlowdown);
    for (const auto& [id, s] : o.streams) {
      EXPECT_FALSE(s.headers || s.status) << "stream " << id << " was answered";
    }
    EXPECT_GE(Refused(o), 900u / kScale);
  }
  EXPECT_EQ(ChecksRun("lists"), 0u);
  ExpectMemoryReturns();
}

TEST_P(MemoryTest, OneCallAtTheLimitsAloneOnItsConnectionIsServed) {
  // A 16 MiB header list (less a little) and a 4 MiB message.
  auto a = Attacker();
  HeaderFields fields = CheckHead("limits");
  std::size_t list = 0;
  for (const auto& [n, v] : fields) list += n.size() + v.size() + 32;
  for (int i = 0; list + 60000 + 42 < 16 * kMiB - 1024; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "x-pad-%04d", i);
    fields.emplace_back(name, std::string(60000, 'p'));
    list += 60000 + 10 + 32;
  }
  ASSERT_TRUE(a->Send(SplitBlock(1, LiteralBlock(fields), false)));
  FlowSender flow(*a);
  flow.Open(1);
  const std::string message = PaddedCheckMessage(4194304);
  Outcomes o;
  ASSERT_NO_FATAL_FAILURE(flow.SendAndRead(1, message, o));
  EXPECT_EQ(o.streams[1].status, "0");
  // Check's log line may reach us after its answer.
  EXPECT_TRUE(server_.WaitForStderr("metadata: [limits]", kWait));
  EXPECT_EQ(ChecksRun("limits"), 1u);
}

TEST_P(MemoryTest, ManyConnectionsEachNearItsBufferedRequestBudget) {
  memory_bound_ = budget_ + kSlack;
  const AttackOutcome o = UploadsNearTheirBudget([this] { return Attacker(); }, 200 / kScale, 8);
  std::printf("[ figures  ] %zu calls refused, %zu answered\n", o.refused, o.answered);
  EXPECT_EQ(o.answered, 0u) << "a call that never ended was answered";
  EXPECT_TRUE(o.in_time) << "a call could neither send nor was refused";
  EXPECT_GE(o.refused, 1000u / kScale) << "calls of 3.5 MiB were all held";
  ExpectMemoryReturns();
}

INSTANTIATE_TEST_SUITE_P(, MemoryTest, ::testing::Values(Setup::kShortened, Setup::kDefaults),
                         [](const ::testing::TestParamInfo<Setup>& p) {
                           return p.param == Setup::kShortened ? "Shortened" : "Defaults";
                         });

}  // namespace
}  // namespace kelm::test
