/*
 * Drives the estimator with a hand-moved clock, so bandwidth is exact and no test waits. Most
 * fixture tests go through Round(), which feeds DATA, moves the clock and delivers the ACK; the
 * window and best bandwidth carry over from one round to the next. The parameterized test starts
 * afresh for each sample size.
 */
#include "rpc/http2/bdp_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using std::chrono::milliseconds;

class BdpEstimatorTest : public testing::Test {
 protected:
  // One round trip: `bytes` arrive in frames of at most 16384 bytes, the
  // first of which starts the measurement, and the ACK comes `rtt` later.
  std::optional<uint32_t> Round(uint64_t bytes, milliseconds rtt) {
    bool pinged = false;
    while (bytes > 0) {
      const uint64_t frame = std::min<uint64_t>(bytes, 16384);
      // A full window of 65535 arrives as three frames of 16384 and one of 16383; only the first
      // may ask.
      const bool want_ping = bdp_.OnData(frame, now_);
      EXPECT_EQ(want_ping, !pinged) << "exactly the round's first frame asks for a PING";
      pinged = pinged || want_ping;
      bytes -= frame;
    }
    now_ += rtt;
    return bdp_.OnPingAck(now_);
  }

  std::chrono::steady_clock::time_point now_{};
  BdpEstimator bdp_{BdpOptions{}};
};

TEST_F(BdpEstimatorTest, TrickleNeverGrowsTheWindow) {
  for (int i = 0; i < 50; ++i) {
    // 1000 * 3 is far below 65535 * 2, so the sample is dropped before any bandwidth is worked
    // out.
    EXPECT_EQ(Round(1000, milliseconds(10)), std::nullopt);
  }
  EXPECT_EQ(bdp_.window(), 65535u);
  EXPECT_FALSE(bdp_.done());
}

TEST_F(BdpEstimatorTest, BulkSenderGrowsTheWindowToTheCap) {
  // The sender always fills the window it has been given.
  std::vector<uint32_t> grown;
  while (!bdp_.done() && grown.size() < 20) {
    if (auto w = Round(bdp_.window(), milliseconds(10))) grown.push_back(*w);
  }
  // The window doubles each round, since twice the bytes in the same 10 ms is also twice the
  // bandwidth. The last step would be 33553920 and is cut to the maximum.
  const std::vector<uint32_t> want = {131070,  262140,  524280,   1048560, 2097120,
                                      4194240, 8388480, 16776960, 16777216};
  EXPECT_EQ(grown, want);
  EXPECT_TRUE(bdp_.done());
  // Done: data keeps coming but no more measuring PINGs.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bdp_.OnData(16384, now_));
  EXPECT_EQ(bdp_.OnPingAck(now_), std::nullopt);
  EXPECT_EQ(bdp_.window(), 16777216u);
}

TEST_F(BdpEstimatorTest, LongerQueueWithoutMoreBandwidthDoesNotGrow) {
  // Sets the best bandwidth to 65535 bytes per 10 ms, which a later round must beat, not just
  // equal.
  ASSERT_EQ(Round(65535, milliseconds(10)), 131070u);
  // Twice the bytes in twice the time: the same bandwidth, only more queued.
  EXPECT_EQ(Round(131070, milliseconds(20)), std::nullopt);
  EXPECT_EQ(bdp_.window(), 131070u);
  // Genuinely faster afterwards: grows again.
  EXPECT_EQ(Round(131070, milliseconds(10)), 262140u);
}

TEST_F(BdpEstimatorTest, OnePingAtATime) {
  EXPECT_EQ(bdp_.OnPingAck(now_), std::nullopt) << "an ACK we did not ask for is ignored";
  EXPECT_TRUE(bdp_.OnData(100, now_));
  EXPECT_FALSE(bdp_.OnData(65535, now_));
  now_ += milliseconds(5);
  // The frame that started the round counts too: (100 + 65535) * 2 = 131270.
  EXPECT_EQ(bdp_.OnPingAck(now_), 131270u);
  EXPECT_EQ(bdp_.OnPingAck(now_), std::nullopt) << "a duplicate ACK";
  EXPECT_TRUE(bdp_.OnData(1, now_)) << "the next DATA starts a new round";
}

TEST_F(BdpEstimatorTest, UnmovingClockStillMeasures) {
  // A zero round trip is taken as one clock tick, so the second round, with twice the bytes, still
  // shows a higher bandwidth.
  EXPECT_EQ(Round(65535, milliseconds(0)), 131070u);
  EXPECT_EQ(Round(131070, milliseconds(0)), 262140u);
}

// An empty want means the window stays at its initial 65535.
struct FirstRound {
  uint64_t bytes;
  std::optional<uint32_t> want;
};

class BdpFirstRoundTest : public testing::TestWithParam<FirstRound> {};

TEST_P(BdpFirstRoundTest, GrowsToTwiceAWindowFillingSample) {
  std::chrono::steady_clock::time_point now{};
  BdpEstimator bdp(BdpOptions{});
  ASSERT_TRUE(bdp.OnData(GetParam().bytes, now));
  now += milliseconds(10);
  EXPECT_EQ(bdp.OnPingAck(now), GetParam().want);
  EXPECT_EQ(bdp.window(), GetParam().want.value_or(65535));
}

// The first round needs 43690 bytes, two thirds of 65535, to count: 32768 falls short and 50000
// passes.
INSTANTIATE_TEST_SUITE_P(Samples, BdpFirstRoundTest,
                         testing::Values(FirstRound{1000, std::nullopt},
                                         FirstRound{32768, std::nullopt},  // half the window
                                         FirstRound{50000, 100000}, FirstRound{65535, 131070},
                                         FirstRound{100000000, 16777216}));  // capped

TEST(BdpEstimator, StartingAtTheCapNeverMeasures) {
  BdpEstimator bdp(BdpOptions{.initial_window = 1 << 20, .max_window = 1 << 20});
  EXPECT_TRUE(bdp.done());
  EXPECT_FALSE(bdp.OnData(1 << 20, {}));
}

// A PING's ACK echoes its payload, so the payload is what tells the two kinds of ACK apart.
TEST(BdpEstimator, PayloadDiffersFromKeepalive) {
  EXPECT_NE(BdpEstimator::kPingPayload, (std::array<uint8_t, 8>{}));
}

}  // namespace
}  // namespace kelm::rpc::http2
