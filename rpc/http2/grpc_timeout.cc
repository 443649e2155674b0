/*
 * Converts between a count with a unit letter and std::chrono nanoseconds, keeping no state.
 * Parsing checks the shape first, then multiplies the count by its unit and clamps what int64
 * cannot hold. Encoding tries the units from fine to coarse and takes the first whose rounded-up
 * count fits.
 */
#include "rpc/http2/grpc_timeout.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/quote.h"

namespace kelm::rpc::http2 {
namespace {

using std::chrono::nanoseconds;

// Nanoseconds per unit, 0 for an unknown letter.
int64_t UnitNanos(char unit) {
  // Case matters: 'M' is minutes and 'm' is milliseconds.
  switch (unit) {
    case 'H':
      return int64_t{3600} * 1000 * 1000 * 1000;
    case 'M':
      return int64_t{60} * 1000 * 1000 * 1000;
    case 'S':
      return int64_t{1000} * 1000 * 1000;
    case 'm':
      return int64_t{1000} * 1000;
    case 'u':
      return 1000;
    case 'n':
      return 1;
    default:
      return 0;
  }
}

// The text follows the reason directly, so `reason` brings its own colon and space.
Status Malformed(std::string_view reason, std::string_view text) {
  std::string message(reason);
  message += Quote(text);
  return InternalError(std::move(message));
}

}  // namespace

StatusOr<nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // Checked in this order: length, unit, then the number.
  if (value.size() < 2) return Malformed("transport: timeout string is too short: ", value);
  if (value.size() > 9) return Malformed("transport: timeout string is too long: ", value);
  const int64_t unit = UnitNanos(value.back());
  if (unit == 0) return Malformed("transport: timeout unit is not recognized: ", value);

  // At least one character is left after the length check, so number[0] exists.
  const std::string_view number = value.substr(0, value.size() - 1);
  std::size_t i = 0;
  bool negative = false;
  if (number[0] == '+' || number[0] == '-') {
    negative = number[0] == '-';
    i = 1;
  }
  // Without this a lone sign would parse as zero.
  if (i == number.size()) return Malformed("timeout value is not a decimal integer: ", number);
  // At most 8 digits, so the magnitude fits easily before the unit is applied.
  int64_t count = 0;
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c < '0' || c > '9') {
      return Malformed("timeout value is not a decimal integer: ", number);
    }
    count = count * 10 + (c - '0');
  }
  // Only hours can leave int64 nanoseconds (99999999M is about 6e18 ns).
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing the limit avoids the overflow that multiplying first could cause. For hours the
  // quotient is 2562047, so 2562048H is clamped.
  if (count > kMax / unit) return negative ? nanoseconds::min() : nanoseconds::max();
  return nanoseconds(negative ? -count * unit : count * unit);
}

std::string EncodeGrpcTimeout(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return "0n";
  constexpr int64_t kMaxCount = 99'999'999;
  constexpr struct {
    int64_t nanos;
    char unit;
  } kUnits[] = {{1, 'n'},
                {1000, 'u'},
                {1000'000, 'm'},
                {1000'000'000, 'S'},
                {60 * int64_t{1000'000'000}, 'M'},
                {3600 * int64_t{1000'000'000}, 'H'}};
  const int64_t ns = timeout.count();
  for (const auto& u : kUnits) {
    // Rounding up by the remainder cannot overflow, as adding u.nanos - 1 to a very large `ns`
    // could. For 100000001 ns the first unit needs nine digits, and the next gives 100000 plus 1,
    // so "100001u".
    const int64_t count = ns / u.nanos + (ns % u.nanos != 0 ? 1 : 0);
    if (count <= kMaxCount) return std::to_string(count) + u.unit;
  }
  return "99999999H";  // not reached: int64 nanoseconds are about 2.6 million hours
}

}  // namespace kelm::rpc::http2
