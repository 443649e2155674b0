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

TEST(MemoryAccountTest, OverItsOwnLimitOrOverItsShareOfAServerFarOver) {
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
      // Just over, the budget picks whom to shed; far over, each one above its share sheds.
      {"server just over, above its share", 100 * kMiB, 64 * kMiB, 20 * kMiB, 21 * kMiB, false},
      {"server far over, above its share", 100 * kMiB, 64 * kMiB, 20 * kMiB, 30 * kMiB, true},
      {"server far over, within its share", 100 * kMiB, 64 * kMiB, 30 * kMiB, 1 * kMiB, false},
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

// Over the budget, the holders asked to shed are those holding the most for
// the longest without growing, whatever their size, as many as bring the
// server back below it with a margin; what cannot be shed does not count.
TEST(MemoryAccountTest, OverTheBudgetTheIdlestLargestHoldersAreAskedToShed) {
  constexpr std::size_t kBudget = 64 * kBatch;
  struct Holder {
    std::size_t batches;    // held, grown a batch at a time
    bool sheddable = true;  // all of it is calls that have not run
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    std::size_t last_batches;  // then the last one, at once, past the budget or not
    std::vector<bool> asked;   // per holder, then the last one
  };
  const Case cases[] = {
      {"nobody while within", {{20}, {20}}, 20, {false, false, false}},
      {"the oldest of equals", {{22}, {22}}, 22, {true, false, false}},
      {"the largest of the same age first", {{10}, {40}}, 16, {false, true, false}},
      {"small holders too, as many as needed",
       {{3}, {3}, {3}, {3}, {3}},
       55,
       {true, true, true, true, false, false}},
      {"one that cannot shed is passed over", {{30, false}, {20}}, 16, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(kBudget);
    std::vector<std::unique_ptr<ConnectionAccount>> accounts;
    std::vector<int> asked(c.holders.size() + 1, 0);
    const auto add = [&](std::size_t batches, bool sheddable, bool at_once) {
      const std::size_t i = accounts.size();
      accounts.push_back(std::make_unique<ConnectionAccount>(budget, kBudget));
      ConnectionAccount& a = *accounts.back();
      a.set_shed_request([&asked, i] { ++asked[i]; });
      // A byte past each batch, so each step is reported.
      const std::size_t step = kBatch * (at_once ? batches : 1) + 1;
      for (std::size_t b = 0; b < (at_once ? 1 : batches); ++b) {
        a.set_sheddable(sheddable ? a.held() + step : 0);
        a.Charge(step);
      }
    };
    // Growth elsewhere, not held, between the holders and the last: time passes.
    ConnectionAccount clock(budget, kBudget);
    for (const Holder& h : c.holders) add(h.batches, h.sheddable, false);
    for (int i = 0; i < 100; ++i) {
      clock.Charge(2 * kBatch);
      clock.Release(2 * kBatch);
    }
    add(c.last_batches, true, true);
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      EXPECT_EQ(asked[i] > 0, c.asked[i]) << "holder " << i;
      EXPECT_LE(asked[i], 1) << "holder " << i << " asked twice without shedding";
    }
  }
}

TEST(MemoryAccountTest, ATrimIsAskedForOnceTheLoopsKeepEnoughThatWasFreed) {
  MemoryBudget budget(1 << 30);
  int trims = 0;
  budget.set_on_trim_wanted([&] { ++trims; });
  LoopMemory& loop = budget.AddLoop();
  budget.BindThisThread(loop);
  const std::size_t half = MemoryBudget::kTrimSlack / 2;
  {
    ConnectionAccount a(budget, 64 << 20);
    a.Charge(half);
    a.Release(half);  // freed, but within what the loop takes again
    a.Charge(half);   // taken again: no more is kept than before
    a.Release(half);
  }
  EXPECT_EQ(trims, 0);
  EXPECT_GE(budget.slack(), half - kBatch);
  {
    // What went back to the system as it was freed is not kept.
    ConnectionAccount a(budget, 64 << 20);
    a.Charge(2 * MemoryBudget::kTrimSlack);
    a.NoteReturned(2 * MemoryBudget::kTrimSlack);
    a.Release(2 * MemoryBudget::kTrimSlack);
  }
  EXPECT_EQ(trims, 0);
  EXPECT_LE(budget.slack(), half);
  {
    // Several small connections freeing together count as one large one.
    std::vector<std::unique_ptr<ConnectionAccount>> small;
    for (int i = 0; i < 64; ++i) {
      small.push_back(std::make_unique<ConnectionAccount>(budget, 64 << 20));
      small.back()->Charge(MemoryBudget::kTrimSlack / 32);
    }
  }
  EXPECT_EQ(trims, 1);  // asked once until it is done
  budget.Trimmed();
  EXPECT_EQ(budget.slack(), 0u);
  {
    ConnectionAccount a(budget, 64 << 20);
    a.Charge(MemoryBudget::kTrimSlack);
  }
  EXPECT_EQ(trims, 2);
}

// What a loop freed and its allocator keeps counts until a trim: past the
// budget with it, a trim is asked for and the holders shed as if it were held.
TEST(MemoryAccountTest, WhatTheLoopsKeepCountsAgainstTheBudgetUntilTrimmed) {
  constexpr std::size_t kBudget = 64 * kBatch;
  MemoryBudget budget(kBudget);
  int trims = 0, asked = 0;
  budget.set_on_trim_wanted([&] { ++trims; });
  LoopMemory& freed_on = budget.AddLoop();
  LoopMemory& held_on = budget.AddLoop();
  budget.BindThisThread(freed_on);
  {
    ConnectionAccount gone(budget, kBudget);
    gone.Charge(12 * kBatch);
  }
  EXPECT_EQ(trims, 0);  // what loops keep below the trim's threshold asks for none
  // Its loop cannot take again what the other loop keeps.
  budget.BindThisThread(held_on);
  ConnectionAccount holder(budget, kBudget);
  holder.set_shed_request([&] { ++asked; });
  // Well within the budget by what is held, over it with what the loop keeps.
  for (int b = 0; b < 56; ++b) {
    holder.set_sheddable(holder.held() + kBatch + 1);
    holder.Charge(kBatch + 1);
  }
  EXPECT_LT(budget.used(), kBudget);
  EXPECT_EQ(trims, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_GT(holder.shed_wanted(), 0u);
  // Once trimmed, the same holdings are within it.
  holder.ShedDone();
  budget.Trimmed();
  EXPECT_FALSE(budget.above_shed_target());
}

}  // namespace
}  // namespace kelm::rpc::http2
