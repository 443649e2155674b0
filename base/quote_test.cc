/*
 * Pins the exact text Quote returns for chosen byte strings: ASCII and C escapes, broken UTF-8,
 * and valid code points that do or do not print. Because Quote decodes through utf8::Decode, a
 * change in either can fail a case here.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, RendersLikePercentQ) {
  // In the cut-off case e2 82 x, Decode wants three bytes and finds x is no continuation, so only
  // e2 is consumed; 82 then starts nothing and is escaped alone, and x stays. The NUL case passes
  // its length, 3, because a bare literal would end at its first zero byte.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"08080", R"("08080")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      // A cut-off sequence escapes its lead byte; what follows is read anew.
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"h\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad", "\"h\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    // Each failure reports this same line, so the input size helps tell which case it was.
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

}  // namespace
}  // namespace kelm
