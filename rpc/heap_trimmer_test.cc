#include "rpc/heap_trimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelm::rpc {
namespace {

using namespace std::chrono_literals;

// A loop that freed what a trim is asked for at.
void FreeATrimsWorth(http2::MemoryBudget& budget) {
  http2::ConnectionAccount a(budget, 64 << 20);
  a.Charge(http2::MemoryBudget::kTrimSlack);
}

bool SlackGoneWithin(const http2::MemoryBudget& budget, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (budget.slack() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HeapTrimmerTest, TrimsWhenTheBudgetAsksAgainOnceDone) {
  http2::MemoryBudget budget(std::size_t{1} << 30);
  budget.BindThisThread(budget.AddLoop());
  HeapTrimmer trimmer(budget);
  // Asked before the thread runs: the trim waits for it.
  FreeATrimsWorth(budget);
  ASSERT_GT(budget.slack(), 0u);
  trimmer.Start();
  EXPECT_TRUE(SlackGoneWithin(budget, 10s));
  // Done: the next loop that frees as much is trimmed for too.
  FreeATrimsWorth(budget);
  EXPECT_TRUE(SlackGoneWithin(budget, 10s));
  trimmer.Stop();
}

TEST(HeapTrimmerTest, StopsWithATrimAskedForAndNotBegun) {
  http2::MemoryBudget budget(std::size_t{1} << 30);
  budget.BindThisThread(budget.AddLoop());
  HeapTrimmer trimmer(budget);
  FreeATrimsWorth(budget);
  trimmer.Stop();  // never started: returns at once
  trimmer.Start();
  EXPECT_GT(budget.slack(), 0u);  // the thread saw the stop first
}

}  // namespace
}  // namespace kelm::rpc
