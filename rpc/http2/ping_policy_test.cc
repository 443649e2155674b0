#include "rpc/http2/ping_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Verdict = PingPolicy::Verdict;

constexpr Verdict kOk = Verdict::kOk;
constexpr Verdict kTooMany = Verdict::kTooManyPings;

// One client PING: how long after the previous step it comes, whether a call
// is in progress, whether we sent a response frame just before it.
struct Ping {
  nanoseconds after;
  bool calls = false;
  bool response_sent = false;
  Verdict want = kOk;
};

struct Case {
  std::string name;
  PingPolicyOptions options;
  std::vector<Ping> pings;
};

PingPolicyOptions WithStrikes(int n) {
  PingPolicyOptions o;
  o.max_strikes = n;
  return o;
}

class PingPolicyTest : public testing::TestWithParam<Case> {};

TEST_P(PingPolicyTest, Verdicts) {
  std::chrono::steady_clock::time_point now{};
  PingPolicy policy(GetParam().options);
  for (size_t i = 0; i < GetParam().pings.size(); ++i) {
    const Ping& p = GetParam().pings[i];
    now += p.after;
    if (p.response_sent) policy.OnResponseFrameSent();
    EXPECT_EQ(policy.OnPing(p.calls, now), p.want) << "ping #" << i + 1;
  }
}

const nanoseconds k1ns(1);

INSTANTIATE_TEST_SUITE_P(
    Sequences, PingPolicyTest,
    testing::Values(
        Case{"FourPingsOneSecondApartWithoutCalls",
             {},
             {{seconds(1)}, {seconds(1)}, {seconds(1)}, {seconds(1), false, false, kTooMany}}},
        Case{"StaysTooManyOnceTripped",
             {},
             {{seconds(0)},
              {seconds(0)},
              {seconds(0)},
              {seconds(0), false, false, kTooMany},
              {hours(3), false, false, kTooMany}}},
        Case{"ExactlyTheIntervalIsNoStrikeWithoutCalls",
             {},
             {{seconds(0)}, {hours(2)}, {hours(2)}, {hours(2)}, {hours(2)}}},
        Case{"JustUnderTheIntervalIsAStrikeWithoutCalls",
             {},
             {{seconds(0)},
              {hours(2) - k1ns},
              {hours(2) - k1ns},
              {hours(2) - k1ns, false, false, kTooMany}}},
        Case{"ExactlyTheIntervalIsNoStrikeWithCalls",
             {},
             {{seconds(0), true}, {minutes(5), true}, {minutes(5), true}, {minutes(5), true}}},
        Case{"JustUnderTheIntervalIsAStrikeWithCalls",
             {},
             {{seconds(0), true},
              {minutes(5) - k1ns, true},
              {minutes(5) - k1ns, true},
              {minutes(5) - k1ns, true, false, kTooMany}}},
        // Ten minutes apart: fine during a call, a strike without one.
        Case{"IntervalFollowsWhetherACallIsInProgress",
             {},
             {{seconds(0)},
              {minutes(10), true},
              {minutes(10), false},
              {minutes(10), false},
              {minutes(10), true},
              {minutes(10), false, false, kTooMany}}},
        Case{"EveryPingAfterAResponseFrameIsUnjudged",
             {},
             {{seconds(0)},
              {seconds(1), false, true},
              {seconds(1), false, true},
              {seconds(1), false, true},
              {seconds(1), false, true}}},
        // The reset clears two strikes, and the reset PING itself becomes the
        // previous one: the PING a second after it is a strike again.
        Case{"ResponseFrameClearsStrikes",
             {},
             {{seconds(0)},
              {seconds(1)},
              {seconds(1)},
              {seconds(1), false, true},
              {seconds(1)},
              {seconds(1)},
              {seconds(1), false, false, kTooMany}}},
        // Only the next PING is spared, not every later one.
        Case{"ResetCoversOnlyTheNextPing",
             WithStrikes(0),
             {{seconds(0)}, {seconds(1), false, true}, {seconds(1), false, false, kTooMany}}},
        Case{"FirstPingIsNeverAStrike",
             WithStrikes(0),
             {{seconds(0)}, {seconds(1), false, false, kTooMany}}}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace kelm::rpc::http2
