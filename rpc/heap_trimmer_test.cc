#include "rpc/heap_trimmer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <thread>

#include "test/support/sanitizers.h"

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

// Blocks the loops discard are freed on the trimmer's thread: held until it
// runs, then given back to the system.
TEST(HeapTrimmerTest, DiscardedBlocksAreFreedOnItsThread) {
  if (test::kSanitized) GTEST_SKIP() << "a sanitizer's allocator counts differently";
  http2::MemoryBudget budget(std::size_t{1} << 30);
  HeapTrimmer trimmer(budget);  // blocks this large are now mapped on their own
  const auto mapped = [] { return mallinfo2().hblkhd; };
  const std::size_t before = mapped();
  for (int i = 0; i < 4; ++i) budget.Discard(std::string(1 << 20, 'x'));
  EXPECT_GE(mapped(), before + (4u << 20)) << "freed before the thread ran";
  trimmer.Start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (mapped() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(mapped(), before);
  trimmer.Stop();
}

}  // namespace
}  // namespace kelm::rpc
