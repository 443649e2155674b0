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

}  // namespace
}  // namespace kelm::rpc::http2
