#include "rpc/http2/memory_account.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

constexpr std::size_t kBatch = ConnectionAccount::kReportBatch;

TEST(MemoryAccountTest, ReportsToTheBudgetInBatches) {
  MemoryBudget budget(1 << 30);
  ConnectionAccount a(budget, 64 << 20);
  // Small movements stay on the connection.
  a.Charge(kBatch);
  EXPECT_EQ(a.held(), kBatch);
  EXPECT_EQ(budget.used(), 0u);
  a.Charge(1);
  EXPECT_EQ(budget.used(), kBatch + 1);
  a.Release(kBatch);
  EXPECT_EQ(budget.used(), kBatch + 1);
  a.Release(1);  // now a batch below what was reported
  EXPECT_EQ(budget.used(), 0u);
  a.Charge(5 * kBatch);
  a.Resize(5 * kBatch, 0);
  EXPECT_EQ(a.held(), 0u);
  EXPECT_LE(budget.used(), kBatch);
}

TEST(MemoryAccountTest, AConnectionGivesBackWhatItReportedWhenItGoes) {
  MemoryBudget budget(1 << 30);
  {
    ConnectionAccount a(budget, 64 << 20);
    ConnectionAccount b(budget, 64 << 20);
    EXPECT_EQ(budget.connections(), 2u);
    a.Charge(10 * kBatch);
    b.Charge(3 * kBatch);
    EXPECT_EQ(budget.used(), 13 * kBatch);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.connections(), 0u);
}

TEST(MemoryAccountTest, OverItsOwnLimitOrOverItsShareOfAFullServer) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t limit;
    std::size_t others;  // held by four other connections, each
    std::size_t held;
    bool over;
  };
  const Case cases[] = {
      {"small, server with room", 256 * kMiB, 64 * kMiB, 1 * kMiB, 1 * kMiB, false},
      {"at its limit exactly", 256 * kMiB, 64 * kMiB, 0, 64 * kMiB, false},
      {"past its limit", 256 * kMiB, 64 * kMiB, 0, 64 * kMiB + 1, true},
      {"large, server with room", 256 * kMiB, 64 * kMiB, 40 * kMiB, 60 * kMiB, false},
      {"server over, above its share", 100 * kMiB, 64 * kMiB, 20 * kMiB, 30 * kMiB, true},
      {"server over, within its share", 100 * kMiB, 64 * kMiB, 30 * kMiB, 1 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(c.budget);
    std::vector<std::unique_ptr<ConnectionAccount>> others;
    for (int i = 0; i < 4; ++i) {
      others.push_back(std::make_unique<ConnectionAccount>(budget, c.limit));
      others.back()->Charge(c.others);
    }
    ConnectionAccount a(budget, c.limit);
    a.Charge(c.held);
    EXPECT_EQ(a.over(), c.over);
    EXPECT_EQ(a.admits_new_stream(), !c.over);
  }
}

TEST(MemoryAccountTest, ALargeConnectionAsksForATrimWhenItGoes) {
  MemoryBudget budget(1 << 30);
  int trims = 0;
  budget.set_on_large_release([&] { ++trims; });
  {
    ConnectionAccount small(budget, 64 << 20);
    small.Charge(ConnectionAccount::kLargePeak - 1);
  }
  EXPECT_EQ(trims, 0);
  {
    ConnectionAccount large(budget, 64 << 20);
    large.Charge(ConnectionAccount::kLargePeak);
    large.Release(ConnectionAccount::kLargePeak);  // the peak counts, not the end
  }
  EXPECT_EQ(trims, 1);
}

TEST(MemoryAccountTest, TheBudgetACgroupLimitLeaves) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::size_t limit;
    std::size_t budget;
  };
  const Case cases[] = {
      {0, 1024 * kMiB},                     // no limit
      {9223372036854771712u, 1024 * kMiB},  // v1's "no limit"
      {64 * kMiB, 16 * kMiB},               // less than the reserve: a quarter
      {128 * kMiB, 32 * kMiB},              // a quarter is more than 3/4 of 32 MiB
      {144 * kMiB, 36 * kMiB},              // where the two meet
      {256 * kMiB, 120 * kMiB},
      {512 * kMiB, 312 * kMiB},
      {1024 * kMiB, 696 * kMiB},
      {1460 * kMiB, 1023 * kMiB},
      {1536 * kMiB, 1024 * kMiB},  // past 1,461 MiB the cap
      {64u * 1024 * kMiB, 1024 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::size_t budget = ServerMemoryBudgetFor(c.limit);
    EXPECT_EQ(budget, c.budget);
    // From 128 MiB on, the budget, the slack and the base fit in the limit.
    if (c.limit >= 128 * kMiB) {
      EXPECT_LE(budget + 64 * kMiB + 32 * kMiB, c.limit);
    }
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
