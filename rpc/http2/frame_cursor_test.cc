#include "rpc/http2/frame_cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::rpc::http2 {
namespace {

constexpr std::size_t kPreface = 24;

// A frame header of `type` with `length` payload bytes, and the payload.
std::string Frame(uint8_t type, std::size_t length) {
  std::string f = {static_cast<char>(length >> 16),
                   static_cast<char>(length >> 8),
                   static_cast<char>(length),
                   static_cast<char>(type),
                   0,
                   0,
                   0,
                   0,
                   1};
  return f + std::string(length, 'x');
}

constexpr uint8_t kData = 0;
constexpr uint8_t kPriority = 2;

std::size_t Walk(FrameCursor& c, const std::string& s, const SliceBudget& b) {
  return c.Walk(reinterpret_cast<const uint8_t*>(s.data()), s.size(), b);
}

TEST(FrameCursorTest, SlicesEndOnFrameBoundariesWithinTheBudget) {
  struct Case {
    const char* name;
    SliceBudget budget;
    std::size_t want;  // bytes of the first slice, after the preface
  };
  const std::string frames = Frame(kData, 10) + Frame(kPriority, 5) + Frame(kData, 100);
  const Case cases[] = {
      {"no budget takes all", SliceBudget{}, frames.size()},
      {"two frames", SliceBudget{2, static_cast<std::size_t>(-1), 1}, 19 + 14},
      {"a heavy frame weighs more", SliceBudget{2, static_cast<std::size_t>(-1), 2}, 19},
      {"bytes end the slice before the frame that passes them", SliceBudget{8, 40, 1}, 19 + 14},
      {"the first frame always goes", SliceBudget{1, 1, 1}, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCursor cursor;
    ASSERT_EQ(Walk(cursor, std::string(kPreface, 'P'), SliceBudget{}), kPreface);
    EXPECT_EQ(Walk(cursor, frames, c.budget), c.want);
  }
}

TEST(FrameCursorTest, FollowsFramesCutAnywhere) {
  // Two 3-byte DATA frames, one frame per slice. A piece that ends inside a
  // frame header keeps it (nghttp2 holds the part); the frame counts in the
  // slice that completes its header, and a frame begun earlier is finished
  // before the next one is looked at.
  const std::string input = std::string(kPreface, 'P') + Frame(kData, 3) + Frame(kData, 3);
  const SliceBudget one{1, static_cast<std::size_t>(-1), 1};
  const std::size_t header1_end = kPreface + 9, frame1_end = kPreface + 12,
                    header2_end = kPreface + 21;
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameCursor cursor;
    const std::size_t first = Walk(cursor, input.substr(0, cut), one);
    if (cut == frame1_end || cut >= header2_end) {
      EXPECT_EQ(first, frame1_end);
      continue;
    }
    ASSERT_EQ(first, cut);
    const std::size_t second = Walk(cursor, input.substr(first), one);
    EXPECT_EQ(first + second, cut < header1_end ? frame1_end : input.size());
  }
}

TEST(SetupCheckTest, ThePrefaceThenASettingsFrame) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = Frame(4, 0);
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"preface and SETTINGS", preface + settings + Frame(kData, 3), ""},
      {"an HTTP/1.1 request", "GET / HTTP/1.1\r\n\r\n", "transport: bad connection preface"},
      {"a DATA frame first", preface + Frame(kData, 0), "transport: first frame is not SETTINGS"},
      {"a SETTINGS ACK first", preface + std::string("\0\0\0\x04\x01\0\0\0\0", 9),
       "transport: first frame is a SETTINGS ACK"},
      {"nothing wrong yet", preface.substr(0, 10), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte by byte and whole: the same verdict.
    SetupCheck whole, bytes;
    Status at_once = whole.Check(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    Status one_by_one;
    for (const char ch : c.input) {
      const auto b = static_cast<uint8_t>(ch);
      if (one_by_one = bytes.Check(&b, 1); !one_by_one.ok()) break;
    }
    EXPECT_EQ(at_once.message(), c.error);
    EXPECT_EQ(one_by_one.message(), c.error);
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
