#include "rpc/server_memory.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace kelm::rpc {
namespace {

TEST(ServerMemoryTest, TheBudgetACgroupLimitLeaves) {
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
}  // namespace kelm::rpc
