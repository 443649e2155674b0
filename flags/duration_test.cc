/*
 * Table-driven tests for both directions of the duration conversion. One table maps accepted text
 * to exact nanosecond counts, one maps rejected text to the exact error message, and the last
 * checks formatted output and then parses it back. The tables lean on the edges of int64, where
 * the positive and negative limits differ by one.
 */
#include "flags/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace kelm::flags {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kSec = 1000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The last rows reach both int64 limits by different routes: plain nanoseconds, a fraction of
// seconds, and a sum of units. In "0.0000000019s" the fraction is 19 over 10^10, which is 1.9 ns
// and truncates to 1.
TEST(DurationTest, ParsesGoStyleDurations) {
  const struct {
    std::string in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1s", kSec},
      {"500ms", 500'000'000},
      {"1m30s", 90 * kSec},
      {"1h", 3600 * kSec},
      {"1.5s", 1'500'000'000},
      {"1.s", kSec},
      {".5s", 500'000'000},
      {"-1.5h", -5400 * kSec},
      {"+2m", 120 * kSec},
      {"3ns", 3},
      {"3us", 3000},
      {"3\xc2\xb5s", 3000},  // micro sign
      {"3\xce\xbcs", 3000},  // Greek mu
      {"1h1m1s1ms1us1ns", 3661 * kSec + 1'001'001},
      {"1s1s", 2 * kSec},  // units may repeat and come in any order
      {"1ms1h", 3600 * kSec + 1'000'000},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},                  // below a nanosecond: truncated
      {"1.00000000000000000000001s", kSec},  // long fraction
      {"9223372036854775807ns", kMax},
      {"9223372036.854775807s", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
  };
  for (const auto& c : cases) {
    const StatusOr<nanoseconds> got = ParseDuration(c.in);
    // Leaves the test at the first failing row, so the value below is read only from a successful
    // result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(got->count(), c.ns) << c.in;
  }
}

// Messages are compared whole, so changing their wording breaks this test. The range rows fail at
// different points: "2562047h48m" has two terms that fit but a sum that does not, while
// "9223372036854775807ns1ns" sums to exactly 2^63 and is refused only because it is positive.
TEST(DurationTest, RejectsWithTheCommandLineTexts) {
  const struct {
    std::string in;
    std::string message;
  } cases[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"s", "parse error"},
      {".s", "parse error"},
      {"1s.", "parse error"},
      {"1", "missing unit"},
      {"00", "missing unit"},
      {"1s2", "missing unit"},
      {"1.5", "missing unit"},
      {"1x", R"(unknown unit "x")"},
      {"1 s", R"(unknown unit " s")"},
      {"1S", R"(unknown unit "S")"},
      {"1sec", R"(unknown unit "sec")"},
      {"1e3s", R"(unknown unit "e")"},
      {"1d", R"(unknown unit "d")"},
      {"1\xffs", R"(unknown unit "\xffs")"},
      {"--1s", "parse error"},
      {"9223372036854775808ns", "value out of range"},
      {"2562048h", "value out of range"},
      {"2562047h48m", "value out of range"},
      {"99999999999999999999s", "value out of range"},
      {"9223372036854775807ns1ns", "value out of range"},
      {"-9223372036854775809ns", "value out of range"},
  };
  for (const auto& c : cases) {
    const StatusOr<nanoseconds> got = ParseDuration(c.in);
    // The streamed value is evaluated only when the assertion fails, which is when the result
    // holds one.
    ASSERT_FALSE(got.ok()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.status().message(), c.message) << c.in;
  }
}

// Covers both sides of the unit switches, such as 999 and 1000 ns, and the int64 minimum, whose
// magnitude has no positive int64 counterpart.
TEST(DurationTest, FormatsTheShortestTextThatReadsBack) {
  const struct {
    int64_t ns;
    std::string out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {500'000'000, "500ms"},
      {1'000'001, "1.000001ms"},
      {kSec, "1s"},
      {1'500'000'000, "1.5s"},
      {kSec + 1, "1.000000001s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {-kSec, "-1s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.out) << c.ns;
    // Parses the expected text rather than the formatter's output, so a formatting failure does
    // not hide or cause one here.
    const StatusOr<nanoseconds> back = ParseDuration(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(back->count(), c.ns) << c.out;
  }
}

}  // namespace
}  // namespace kelm::flags
