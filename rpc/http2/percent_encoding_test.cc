#include "rpc/http2/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::rpc::http2 {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(PercentEncodingTest, EncodesWhatIsNotPlainAscii) {
  const Case cases[] = {
      {"", ""},
      {"missing metadata", "missing metadata"},
      {" ~!\"#$&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}", " ~!\"#$&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}"},
      {"100%", "100%25"},
      {"%%", "%25%25"},
      {"a\tb\nc\rd", "a%09b%0Ac%0Dd"},
      {std::string("\0x", 2), "%00x"},
      {"\x1f\x7f", "%1F%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},  // every byte of a multi-byte character
      {"\xe2\x82\xac 5", "%E2%82%AC 5"},
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
      {"\xef\xbf\xbd", "%EF%BF%BD"},  // U+FFFD itself
      {"a\xff"
       "b",
       "a%EF%BF%BDb"},        // an invalid byte is replaced
      {"\xc3", "%EF%BF%BD"},  // truncated sequence
      {"\xc3(", "%EF%BF%BD("},
      {"\xe2\x82", "%EF%BF%BD%EF%BF%BD"},                            // each stray byte on its own
      {"\xc0\xaf", "%EF%BF%BD%EF%BF%BD"},                            // overlong
      {"\xed\xa0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},               // surrogate
      {"\xf4\x90\x80\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // above U+10FFFF
      {"50% \xc3\xa9\x01", "50%25 %C3%A9%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeGrpcMessage(c.in), c.want) << c.in;
  }
}

TEST(PercentEncodingTest, AppendFormKeepsWhatIsThere) {
  std::string out = "grpc-message: ";
  AppendGrpcMessage("plain", &out);
  AppendGrpcMessage("%", &out);
  EXPECT_EQ(out, "grpc-message: plain%25");
}

TEST(PercentEncodingTest, CutToFitEndsOnACharacter) {
  struct Cut {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Cut cases[] = {
      {"unknown service x", 7, "unknown"},
      {"unknown service x", 100, "unknown service x"},
      {"caf\xc3\xa9!", 8, "caf"},  // %C3%A9 is 6 bytes: all of it or none
      {"caf\xc3\xa9!", 9, "caf%C3%A9"},
      {"caf\xc3\xa9!", 10, "caf%C3%A9!"},
      {"a%b", 3, "a"},  // no half escape
      {"a%b", 4, "a%25"},
      {"a\xffz", 9, "a"},  // the replacement's 9 bytes whole
      {"a\xffz", 10, "a%EF%BF%BD"},
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out = "kept ";
    AppendGrpcMessage(c.in, &out, c.max);
    EXPECT_EQ(out, "kept " + c.want) << c.in << " in " << c.max;
  }
}

TEST(PercentEncodingTest, DecodesEscapesAndKeepsStrayPercents) {
  const Case cases[] = {
      {"", ""},
      {"method Check not implemented", "method Check not implemented"},
      {"100%25", "100%"},
      {"caf%C3%A9 %e2%82%ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"%00%0A", std::string("\0\n", 2)},
      {"%", "%"},
      {"%4", "%4"},
      {"50%!", "50%!"},
      {"%G1%1G", "%G1%1G"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once, not again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeGrpcMessage(c.in), c.want) << c.in;
  }
  // What the encoder writes comes back as it was, when it was valid UTF-8.
  for (const std::string text : {"a\tb\n\x7f %", "caf\xc3\xa9 \xf0\x9f\x98\x80"}) {
    EXPECT_EQ(DecodeGrpcMessage(EncodeGrpcMessage(text)), text);
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
