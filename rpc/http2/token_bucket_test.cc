/*
 * Drives TokenBucket with made-up time points instead of sleeping; within a test each Take depends
 * on the balance the earlier ones left.
 */
#include "rpc/http2/token_bucket.h"

#include <gtest/gtest.h>

namespace kelm::rpc::http2 {
namespace {

using std::chrono::milliseconds;

TEST(TokenBucketTest, BurstPassesThenRefillsAtTheRateUpToTheBurst) {
  const TokenBucket::TimePoint t0{};
  TokenBucket bucket(3, 10, t0);
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Take(t0));
  // 10 per second: one token per 100 ms, never more than the burst.
  EXPECT_FALSE(bucket.Take(t0 + milliseconds(50)));
  // The refused Take at 50 ms still banked its 0.5 token, so another 50 ms completes one.
  EXPECT_TRUE(bucket.Take(t0 + milliseconds(100)));
  EXPECT_FALSE(bucket.Take(t0 + milliseconds(100)));
  // An hour would add 36000 tokens; the cap leaves 3.
  const auto later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(later)) << i;
  EXPECT_FALSE(bucket.Take(later));
}

TEST(TokenBucketTest, ZeroRateNeverRefills) {
  const TokenBucket::TimePoint t0{};
  TokenBucket bucket(1, 0, t0);
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Take(t0 + std::chrono::hours(1)));
}

}  // namespace
}  // namespace kelm::rpc::http2
