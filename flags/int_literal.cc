#include "flags/int_literal.h"

namespace kelm::flags {
namespace {

Status ParseError() { return Status(Code::kInvalidArgument, "parse error"); }
Status RangeError() { return Status(Code::kOutOfRange, "value out of range"); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

StatusOr<int64_t> ParseInt64Literal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseError();

  unsigned base = 10;
  // An underscore may follow a prefix or a digit; the bare octal 0 counts as
  // a digit, so "0_7" is fine while "0x" alone is not a literal.
  bool after_digit = false;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      after_digit = true;  // the prefix takes a digit's place
    } else {
      base = 8;
    }
  }

  // Range is judged only once the whole literal is known to be well formed.
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  const uint64_t max = negative ? kLimit : kLimit - 1;
  uint64_t value = 0;
  bool overflow = false;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) return ParseError();
      after_digit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return ParseError();
    after_digit = true;
    any_digit = true;
    if (!overflow) {
      if (value > (max - d) / base) {
        overflow = true;
      } else {
        value = value * base + d;
      }
    }
  }
  if (!after_digit || !any_digit) return ParseError();
  if (overflow) return RangeError();
  if (negative) {
    return value == kLimit ? INT64_MIN : -static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(value);
}

}  // namespace kelm::flags
