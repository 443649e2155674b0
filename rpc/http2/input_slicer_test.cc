/*
 * Plays the session's part towards InputSlicer: Begin() says how much to feed, and Took() reports
 * how much was consumed. That order matters, because Took() compares its count with the slice
 * Begin() just measured. The tests cover the frame and byte budgets, refused set-up bytes, and a
 * slice left in the middle of a frame.
 */
#include "rpc/http2/input_slicer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/h2_frames.h"

namespace kelm::rpc::http2 {
namespace {

// The pointer borrows from `s`, which must outlive it unchanged.
const auto* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The slices the input comes in, each taken whole, after the set-up bytes.
std::vector<std::size_t> Slices(InputSlicer& slicer, const std::string& input,
                                std::size_t open_calls) {
  std::vector<std::size_t> slices;
  // This ends because Begin() gives at least one byte for input that is not empty, whatever the
  // budget.
  for (std::size_t at = 0; at < input.size();) {
    std::size_t slice = 0;
    // A fatal ASSERT needs a function returning void, so this one uses EXPECT.
    EXPECT_TRUE(slicer.Begin(Bytes(input) + at, input.size() - at, open_calls, &slice).ok());
    slicer.Took(Bytes(input) + at, slice);
    slices.push_back(slice);
    at += slice;
  }
  return slices;
}

TEST(InputSlicerTest, SlicesWholeFramesWithinTheOptionsBudget) {
  const std::string setup = std::string(test::kClientPreface) + test::SettingsFrame({});
  const std::string priority = test::RawFrame(test::kPriority, 0, 1, std::string(5, '\0'));
  const std::string data = test::DataFrame(1, std::string(100, 'd'), false);
  struct Case {
    const char* name;
    std::size_t max_frames, max_bytes, open_calls;
    std::string input;
    std::vector<std::size_t> want;
  };
  const std::size_t p = priority.size(), d = data.size(), s = setup.size();
  // SETTINGS counts against the frame budget too, and weighs as much as PRIORITY. With 64 calls
  // open each costs 1 + 64 / 64 = 2, so the set-up alone fills a budget of two and each PRIORITY
  // gets its own slice. With 63 the division gives 0, the cost is 1, and two frames fit.
  const std::vector<Case> cases = {
      {"two frames a slice", 2, 1 << 16, 0, setup + data + data + data, {s + d, d + d}},
      {"no frame budget still takes one frame", 0, 1 << 16, 0, setup + data, {s, d}},
      {"bytes end the slice before the frame that passes them",
       8,
       d + 1,
       0,
       setup + data + data,
       {s, d, d}},
      {"with 64 calls open a PRIORITY weighs two",
       2,
       1 << 16,
       64,
       setup + priority + priority + data,
       {s, p, p, d}},
      {"with fewer a PRIORITY weighs one",
       2,
       1 << 16,
       63,
       setup + priority + priority + data,
       {s + p, p + d}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    // The limits are set before the slicer is built, since its constructor copies them into const
    // members.
    options.max_frames_per_slice = c.max_frames;
    options.max_bytes_per_slice = c.max_bytes;
    InputSlicer slicer(options);
    // The preface is no frame: it goes with the SETTINGS frame.
    EXPECT_EQ(Slices(slicer, c.input, c.open_calls), c.want);
  }
}

TEST(InputSlicerTest, WrongSetUpBytesFailBeforeNghttp2SeesThem) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not the preface", "GET / HTTP/1.1\r\n\r\n"},
      {"a PING first", std::string(test::kClientPreface) + test::PingFrame({})},
      {"a SETTINGS ACK first", std::string(test::kClientPreface) + test::SettingsFrame({}, true)},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    InputSlicer slicer{TransportOptions{}};
    std::size_t slice = 0;
    // Begin() sets `slice` even when it fails, so the status alone tells whether to feed it.
    EXPECT_FALSE(slicer.Begin(Bytes(input), input.size(), 0, &slice).ok());
  }
}

TEST(InputSlicerTest, StoredHeaderBytesPauseTheSliceAndAPartialTakeResumesInTheFrame) {
  TransportOptions options;
  options.max_bytes_per_slice = 1000;
  InputSlicer slicer(options);
  // The input is 33 + 309 + 309 = 651 bytes, under the limit of 1000, so the byte budget does not
  // split it.
  const std::string input = std::string(test::kClientPreface) + test::SettingsFrame({}) +
                            test::DataFrame(1, std::string(300, 'd'), false) +
                            test::DataFrame(1, std::string(300, 'e'), false);
  std::size_t slice = 0;
  ASSERT_TRUE(slicer.Begin(Bytes(input), input.size(), 0, &slice).ok());
  // 999 stays below the limit and one more byte reaches it: a total equal to the limit already
  // pauses.
  EXPECT_FALSE(slicer.Stored(999));
  EXPECT_FALSE(slicer.TakePause());
  EXPECT_TRUE(slicer.Stored(1));
  EXPECT_TRUE(slicer.TakePause());
  EXPECT_FALSE(slicer.TakePause());
  // A new slice starts the count again.
  const std::size_t taken = 24 + 9 + 9 + 100;  // into the first DATA frame's payload
  ASSERT_LT(taken, slice);
  // Less than the slice was taken, so the cursor walks these 142 bytes itself instead of jumping
  // to the probe. It stops with 200 payload bytes still to come, and the next slice begins with
  // them.
  slicer.Took(Bytes(input), taken);
  std::size_t rest = 0;
  ASSERT_TRUE(slicer.Begin(Bytes(input) + taken, input.size() - taken, 0, &rest).ok());
  EXPECT_FALSE(slicer.Stored(999));
  // The cursor followed what was taken: the slice ends on a frame boundary.
  EXPECT_EQ(taken + rest, input.size());
}

}  // namespace
}  // namespace kelm::rpc::http2
