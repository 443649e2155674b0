/*
 * Converts between duration text and signed 64-bit nanoseconds. Parsing strips the sign, then
 * takes one number and unit per pass of a loop, adding each to an unsigned total; the sign is
 * applied only at the end. Keeping the magnitude unsigned lets it reach 2^63, which is valid for a
 * negative result but one too many for a positive one. Formatting takes the magnitude the same way
 * and picks the unit by size.
 */
#include "flags/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace kelm::flags {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

Status ParseError() { return Status(Code::kInvalidArgument, "parse error"); }
Status RangeError() { return Status(Code::kOutOfRange, "value out of range"); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; 0 for an unknown one.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both the micro sign (U+00B5) and the Greek mu (U+03BC) are in use.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000'000;
  if (unit == "s") return 1000'000'000;
  if (unit == "m") return 60 * uint64_t{1000'000'000};
  if (unit == "h") return 3600 * uint64_t{1000'000'000};
  return 0;
}

// `v` with `digits` implied decimals, trailing zeros of the fraction dropped.
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, frac /= 10) f[static_cast<size_t>(i)] = '0' + frac % 10;
  // The fraction is non-zero here, so a digit always remains: 1000001 with 6 digits fills "000001"
  // and gives "1.000001", while 1500 with 3 fills "500" and gives "1.5".
  f.erase(f.find_last_not_of('0') + 1);
  return out + "." + f;
}

}  // namespace

StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too, but "00" goes on to the loop and
  // fails for lack of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return ParseError();

  uint64_t total = 0;
  while (!s.empty()) {
    // The integer part; past the range it only has to stay well-formed.
    uint64_t whole = 0;
    bool whole_overflow = false;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // Tests whole * 10 + d against 2^63 without computing it: after 922337203685477580 a final 8
      // still fits and a 9 does not.
      if (whole > (kMaxMagnitude - d) / 10) whole_overflow = true;
      if (!whole_overflow) whole = whole * 10 + d;
    }
    const bool has_whole = i > 0;

    // The fraction: digits past what a uint64 holds add nothing measurable.
    uint64_t frac = 0, frac_scale = 1;
    bool has_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Stops at a scale of 10^18, so 18 digits count and later ones are only skipped.
        if (frac_scale <= std::numeric_limits<uint64_t>::max() / 10 / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
      }
      has_frac = i > start;
    }
    if (!has_whole && !has_frac) return ParseError();

    // The unit runs up to the next digit or dot, so "1 s" yields " s" and "1e3s" yields "e", both
    // unknown.
    size_t j = i;
    while (j < s.size() && !IsDigit(s[j]) && s[j] != '.') ++j;
    const std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return Status(Code::kInvalidArgument, "missing unit");
    const uint64_t unit_ns = UnitNanos(unit);
    if (unit_ns == 0) return Status(Code::kInvalidArgument, "unknown unit " + Quote(unit));
    s.remove_prefix(j);

    // Checked after the unit, so a malformed number is reported as such even when its digits
    // overflow. The zero test above also keeps this division valid.
    if (whole_overflow || whole > kMaxMagnitude / unit_ns) return RangeError();
    uint64_t v = whole * unit_ns;
    if (frac > 0) {
      // The product can exceed 64 bits, hence the floating-point step; the cast drops what is
      // below a nanosecond.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * unit_ns / frac_scale);
      if (v > kMaxMagnitude) return RangeError();
    }
    // Compares by subtraction, as total never exceeds the limit and the sum is then known to fit.
    if (v > kMaxMagnitude - total) return RangeError();
    total += v;
  }
  if (negative) {
    // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
    return std::chrono::nanoseconds(total == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(total));
  }
  if (total == kMaxMagnitude) return RangeError();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Negating in unsigned arithmetic gives 2^63 for the int64 minimum, where signed negation would
  // overflow.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string sign = n < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + Fixed(u, 3) + "\xc2\xb5s";
  if (u < 1000'000'000) return sign + Fixed(u, 6) + "ms";

  const uint64_t seconds = u / 1000'000'000;
  std::string out = Fixed((seconds % 60) * 1000'000'000 + u % 1000'000'000, 9) + "s";
  if (seconds >= 60) {
    const uint64_t minutes = seconds / 60;
    // Smaller units stay even when zero, so 3600 seconds becomes "1h0m0s".
    out = std::to_string(minutes % 60) + "m" + out;
    if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
  }
  return sign + out;
}

}  // namespace kelm::flags
