#include "rpc/http2/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::rpc::http2 {
namespace {

struct Case {
  std::string in;
  std::string want;  // decoded bytes, or the error message when `ok` is false
  bool ok = true;
};

TEST(Base64Test, DecodesPaddedAndUnpaddedForms) {
  const Case cases[] = {
      {"", ""},
      {"AA==", std::string(1, '\0')},
      {"AAA=", std::string(2, '\0')},
      {"AAAA", std::string(3, '\0')},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYg", "foob"},  // length not a multiple of 4: no padding
      {"Zm9vYmE", "fooba"},
      {"+/+/", "\xfb\xff\xbf"},
      {"//79", "\xff\xfe\xfd"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeBase64(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Base64Test, RefusesWithThePosition) {
  const Case cases[] = {
      {"A", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},  // a lone last character
      {"Zm9v====", "illegal base64 data at input byte 4"},
      {"A===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"AA=A", "illegal base64 data at input byte 2"},  // padding inside
      {"AA==AA==", "illegal base64 data at input byte 2"},
      {"AA=", "illegal base64 data at input byte 2"},  // padding on the unpadded form
      {"Zm9vYg=", "illegal base64 data at input byte 6"},
      {"Zm9-", "illegal base64 data at input byte 3"},  // URL alphabet
      {"Zm9_Yg==", "illegal base64 data at input byte 3"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Zg\xff=", "illegal base64 data at input byte 2"},
      // Bits left over after the last byte must be zero.
      {"AB==", "illegal base64 data at input byte 1"},
      {"AAB=", "illegal base64 data at input byte 2"},
      {"Zh", "illegal base64 data at input byte 1"},
      {"Zm9", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeBase64(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.status().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
