/*
 * Checks the integer literal parser with two tables, one of accepted texts with their values and
 * one of rejected texts with the exact reason. The reasons matter because they end up in command
 * line messages. Many rows come in pairs around a limit, such as INT64_MAX and the number after
 * it.
 */
#include "flags/int_literal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelm::flags {
namespace {

// Most bases are tried on the same number: 0x1F90 is 4096 + 3840 + 144 = 8080, and octal 17620 is
// 4096 + 3584 + 384 + 16 = 8080.
TEST(ParseInt64LiteralTest, AcceptsEveryBaseAndSeparator) {
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-8080", -8080},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17620", 8080},
      {"0O17620", 8080},
      {"017620", 8080},
      {"0b1111110010000", 8080},
      {"0B1", 1},
      {"8_080", 8080},
      {"0x_1F_90", 8080},
      {"0_7", 7},
      {"-0b_1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"-0o1000000000000000000000", INT64_MIN},
      {"0000000000000000000000000000001", 1},  // leading zeros do not overflow
  };
  for (const auto& c : cases) {
    const StatusOr<int64_t> got = ParseInt64Literal(c.in);
    // Stops the test here on a failure, since the next line reads a value that exists only on
    // success.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseInt64LiteralTest, RejectsWithTheShownReason) {
  constexpr const char* kParse = "parse error";
  constexpr const char* kRange = "value out of range";
  const struct {
    std::string in;
    const char* reason;
  } cases[] = {
      {"", kParse},
      {"+", kParse},
      {"-", kParse},
      {"+-1", kParse},
      {" 1", kParse},
      {"1 ", kParse},
      {"abc", kParse},
      {"08080", kParse},  // leading 0 means octal
      {"09", kParse},
      {"0x", kParse},
      {"0b", kParse},
      {"0o", kParse},
      {"0x_", kParse},
      {"0xG", kParse},
      {"0b2", kParse},
      {"0o8", kParse},
      {"1.0", kParse},
      {"1e3", kParse},
      {"_1", kParse},
      {"1_", kParse},
      {"1__0", kParse},
      {"-_1", kParse},
      {"0x__1", kParse},
      {"0_", kParse},
      {"0_x1", kParse},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"0x8000000000000000", kRange},
      {"18446744073709551616", kRange},  // beyond uint64 as well
      {"9_223_372_036_854_775_808", kRange},
      // Too large and malformed: the literal is judged first.
      {"99999999999999999999x", kParse},
      {"99999999999999999999_", kParse},
  };
  for (const auto& c : cases) {
    const StatusOr<int64_t> got = ParseInt64Literal(c.in);
    // The streamed *got is evaluated only when the assertion fails, which is when a value is
    // present.
    ASSERT_FALSE(got.ok()) << c.in << " parsed as " << *got;
    EXPECT_EQ(got.status().message(), c.reason) << c.in;
  }
}

}  // namespace
}  // namespace kelm::flags
