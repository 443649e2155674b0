// UTF-8 decoding with the rules every text check here shares: a byte that
// starts no valid sequence (overlong forms, surrogates and values above
// U+10FFFF included) decodes as U+FFFD with length 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelm::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t length;  // bytes consumed, >= 1 unless the input is empty
  bool valid;
};

// Decodes the sequence that starts at s[0]. s must not be empty.
inline Rune Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kReplacement, 1, false};
  std::size_t n;
  char32_t min, r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min) return bad;
  return {r, n, true};
}

inline bool IsValid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = Decode(s.substr(i));
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

}  // namespace kelm::utf8
