/*
 * Runs tables of inputs through the parser and the encoder. Parsed values and failure messages
 * must match exactly, and so must the encoded strings. A last loop sends durations through both
 * functions and bounds what rounding may add.
 */
#include "rpc/http2/grpc_timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Coarser chrono units convert to nanoseconds without loss, so `want` is exact for each row.
struct Valid {
  std::string in;
  nanoseconds want;
};

TEST(GrpcTimeoutTest, ParsesEachUnitAndSign) {
  // A sign uses up one of the eight characters before the unit, which is why the large negative
  // rows have seven digits.
  const Valid cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"3S", 3s},
      {"4m", 4ms},
      {"5u", 5us},
      {"6n", 6ns},
      {"0S", 0s},
      {"00000007S", 7s},
      {"+5S", 5s},
      {"-5S", -5s},  // a deadline already past
      {"99999999n", 99999999ns},
      {"99999999S", 99999999s},
      {"99999999M", std::chrono::minutes(99999999)},
      {"-9999999M", -std::chrono::minutes(9999999)},
      // The largest hour count that fits, and the first that does not.
      {"2562047H", std::chrono::hours(2562047)},
      {"2562048H", nanoseconds::max()},
      {"99999999H", nanoseconds::max()},
      {"-2562047H", -std::chrono::hours(2562047)},
      {"-9999999H", nanoseconds::min()},  // past the most negative
  };
  for (const auto& c : cases) {
    const auto got = ParseGrpcTimeout(c.in);
    // Stops the test on failure, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

struct Invalid {
  std::string in;
  std::string message;
};

TEST(GrpcTimeoutTest, RefusesWithTheReason) {
  // Length and unit failures quote the whole header value, number failures only the part before
  // the unit: "1xS" is reported as "1x". In the newline row the input holds a real line break,
  // while the raw string expects a backslash and an n.
  const Invalid cases[] = {
      {"", R"(transport: timeout string is too short: "")"},
      {"1", R"(transport: timeout string is too short: "1")"},
      {"S", R"(transport: timeout string is too short: "S")"},
      {"123456789S", R"(transport: timeout string is too long: "123456789S")"},
      {"1234567890", R"(transport: timeout string is too long: "1234567890")"},
      // Length before unit, unit before number.
      {"1s", R"(transport: timeout unit is not recognized: "1s")"},
      {"xx", R"(transport: timeout unit is not recognized: "xx")"},
      {"10h", R"(transport: timeout unit is not recognized: "10h")"},
      {"1\n", R"(transport: timeout unit is not recognized: "1\n")"},
      {"-S", R"(timeout value is not a decimal integer: "-")"},
      {"+S", R"(timeout value is not a decimal integer: "+")"},
      {"1xS", R"(timeout value is not a decimal integer: "1x")"},
      {" 1S", R"(timeout value is not a decimal integer: " 1")"},
      {"--1S", R"(timeout value is not a decimal integer: "--1")"},
      {"1-S", R"(timeout value is not a decimal integer: "1-")"},
      {"1.5S", R"(timeout value is not a decimal integer: "1.5")"},
  };
  for (const auto& c : cases) {
    const auto got = ParseGrpcTimeout(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.status().message(), c.message) << c.in;
  }
}

TEST(GrpcTimeoutTest, EncodesTheFinestUnitThatFitsRoundingUp) {
  // Rounding can itself push a count out of a unit. 99999999000001 ns is just over 99999999 ms,
  // which rounds up to nine digits, so seconds are used and 99999.999... becomes 100000S. The
  // largest duration needs nine digits even in minutes, so it goes out in hours.
  const struct {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0n"},
      {-5s, "0n"},
      {1ns, "1n"},
      {99'999'999ns, "99999999n"},
      {100'000'000ns, "100000u"},
      {1s, "1000000u"},
      {100'000'000'001ns, "100001m"},  // u would need a ninth digit
      {nanoseconds(99'999'999'000'001), "100000S"},
      {1h, "3600000m"},
      {nanoseconds::max(), "2562048H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeGrpcTimeout(c.in), c.want) << c.in.count();
  }
  // Never shorter than asked, and what the server reads back.
  for (const nanoseconds d :
       std::initializer_list<nanoseconds>{1ns, 999ns, 1001ns, 1500ms, 90s, 200000s, 48h}) {
    // 200000s would need nine digits in milliseconds, so it travels as "200000S".
    const auto back = ParseGrpcTimeout(EncodeGrpcTimeout(d));
    ASSERT_TRUE(back.ok()) << d.count();
    EXPECT_GE(*back, d);
    // Neighbouring units differ by at most a factor of 1000, and a coarser one is used only when
    // the finer count passes 99999999. One unit is then about a 100000th of `d` at most. The extra
    // 1ns keeps the bound above zero where the integer division gives 0, as for 999ns.
    EXPECT_LE(*back - d, d / 100'000 + 1ns);
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
