/*
 * Checks RequestRateCheck with made-up times, so no clock is read: first the verdict on one call,
 * then when calls are next judged.
 */
#include "rpc/http2/request_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;
using TimePoint = RequestRateCheck::TimePoint;

TransportOptions Options(std::size_t rate, std::chrono::nanoseconds grace) {
  TransportOptions o;
  o.min_request_bytes_per_second = rate;
  o.min_request_rate_grace = grace;
  return o;
}

TEST(RequestRateCheckTest, ACallIsTooSlowOnlyPastTheGraceAndBelowTheAverageRate) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    std::size_t received;
    bool too_slow;
  };
  // 240 bytes a second, 5 s of grace.
  const std::vector<Case> cases = {
      {"within the grace, nothing received", 4999ms, 0, false},
      {"at the grace, below the rate", 5000ms, 1199, true},
      {"at the grace, at the rate", 5000ms, 1200, false},
      {"later, the average counts", 10000ms, 2399, true},
      {"later, fast enough on average", 10000ms, 2400, false},
  };
  // The bar is 240 * 5 = 1200 bytes at 5 s and 2400 at 10 s; the comparison is strict, so exactly
  // 1200 passes.
  const RequestRateCheck check(Options(240, 5s));
  const TimePoint opened = TimePoint{} + 1h;
  for (const Case& c : cases) {
    EXPECT_EQ(check.TooSlow(opened, c.received, opened + c.age), c.too_slow) << c.name;
  }
}

TEST(RequestRateCheckTest, DueAGraceAfterTheFirstCallThenAboutEverySecondWhileCallsWait) {
  const TimePoint t0 = TimePoint{} + 1h;
  RequestRateCheck check(Options(240, 5s));
  EXPECT_EQ(check.due(), TimePoint::max());
  check.OnCallOpened(t0);
  check.OnCallOpened(t0 + 2s);  // one check is due already
  EXPECT_EQ(check.due(), t0 + 5s);
  check.Checked(t0 + 5s, true);
  EXPECT_EQ(check.due(), t0 + 6s);
  // With no unrun call left due() returns to max, which is what lets a later OnCallOpened() start
  // a new grace.
  check.Checked(t0 + 6s, false);
  EXPECT_EQ(check.due(), TimePoint::max());

  RequestRateCheck short_grace(Options(240, 300ms));
  short_grace.OnCallOpened(t0);
  // The wait is the smaller of the grace and one second, so here 300 ms, counted from the check at
  // t0 + 300 ms.
  short_grace.Checked(t0 + 300ms, true);
  EXPECT_EQ(short_grace.due(), t0 + 600ms);

  // A zero rate turns the check off: OnCallOpened() sets a time only for a rate above zero.
  RequestRateCheck off(Options(0, 5s));
  off.OnCallOpened(t0);
  EXPECT_EQ(off.due(), TimePoint::max());
}

}  // namespace
}  // namespace kelm::rpc::http2
