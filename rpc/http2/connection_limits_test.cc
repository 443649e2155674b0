/*
 * Checks the budgets of ConnectionLimits with hand-made frame headers and made-up times, so no
 * nghttp2 session or clock takes part. Small sets low limits, Feed plays a list of frames into
 * OnFrameHeader up to the first breach, and the table compares where and how it came. Counters
 * build up inside a ConnectionLimits, so each case starts a new one; the options must outlive it
 * because it keeps a reference to them.
 */
#include "rpc/http2/connection_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using TimePoint = ConnectionLimits::TimePoint;
using std::chrono::milliseconds;

// Counts from the same zero point at which the buckets start, so At(0) adds no refill.
TimePoint At(int ms) { return TimePoint{} + milliseconds(ms); }

nghttp2_frame_hd Hd(uint8_t type, std::size_t length = 0, uint8_t flags = 0, int32_t stream = 1) {
  nghttp2_frame_hd hd{};
  hd.type = type;
  hd.length = length;
  hd.flags = flags;
  hd.stream_id = stream;
  return hd;
}

TransportOptions Small() {
  TransportOptions o;
  o.max_consecutive_empty_frames = 3;
  o.priority_budget_burst = 4;
  o.priority_budget_per_second = 2;
  o.settings_budget_burst = 2;
  o.settings_budget_per_second = 1;
  o.reset_budget_burst = 2;
  o.reset_budget_per_second = 1;
  o.max_header_block_wire_bytes = 100;
  return o;
}

// The frame (by its index in the rows) at which the first breach came, and which.
struct Outcome {
  int at = -1;
  std::optional<Breach> breach;
};

Outcome Feed(ConnectionLimits& limits, const std::vector<std::pair<nghttp2_frame_hd, int>>& rows) {
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (auto b = limits.OnFrameHeader(rows[i].first, At(rows[i].second))) return {i, std::move(b)};
  }
  return {};
}

TEST(ConnectionLimitsTest, FramesPastABudgetEndTheConnectionAsTheyShould) {
  // With a limit of 3, three empties in a row pass and the fourth breaches, at index 3. HEADERS
  // with neither payload nor END_STREAM leaves the count as it was.
  const nghttp2_frame_hd empty = Hd(NGHTTP2_DATA);
  const nghttp2_frame_hd data = Hd(NGHTTP2_DATA, 10);
  // The burst of 4 passes and a fifth at the same instant breaches. At 2 tokens a second, waiting
  // 1000 ms pays for two more.
  const nghttp2_frame_hd priority = Hd(NGHTTP2_PRIORITY, 5);
  const nghttp2_frame_hd settings = Hd(NGHTTP2_SETTINGS, 6, 0, 0);
  // An ACK takes no token, so with a burst of 2 the third real SETTINGS breaches, at index 4.
  const nghttp2_frame_hd settings_ack = Hd(NGHTTP2_SETTINGS, 0, NGHTTP2_FLAG_ACK, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<nghttp2_frame_hd, int>> rows;  // frame, at ms
    int breach_at;                                       // -1: none
    Breach::End end;
    std::string_view debug;
  };
  // Header bytes add up over a block: 60 + 40 reaches the limit of 100 and passes, one more byte
  // breaches, and the next HEADERS starts from 0. A jump from id 1 to 7 records 3 to 5 as skipped,
  // so 5 is a protocol error, while going from 1 to 3 skips nothing and 1 may come again.
  const Case cases[] = {
      {"empty DATA in a row",
       {{empty, 0}, {empty, 0}, {empty, 0}, {empty, 0}},
       3,
       Breach::End::kGoAway,
       "too_many_empty_frames"},
      {"DATA with payload ends the run",
       {{empty, 0}, {empty, 0}, {empty, 0}, {data, 0}, {empty, 0}, {empty, 0}, {empty, 0}},
       -1,
       {},
       {}},
      {"an empty header block does not end the run",
       {{empty, 0},
        {empty, 0},
        {Hd(NGHTTP2_HEADERS, 0, NGHTTP2_FLAG_END_HEADERS), 0},
        {empty, 0},
        {empty, 0}},
       4,
       Breach::End::kGoAway,
       "too_many_empty_frames"},
      {"END_STREAM on an empty DATA is not empty",
       {{empty, 0}, {empty, 0}, {empty, 0}, {Hd(NGHTTP2_DATA, 0, NGHTTP2_FLAG_END_STREAM), 0}},
       -1,
       {},
       {}},
      {"PRIORITY burst",
       {{priority, 0}, {priority, 0}, {priority, 0}, {priority, 0}, {priority, 0}},
       4,
       Breach::End::kGoAwayStopReading,
       "too_many_priority_frames"},
      {"PRIORITY refills with time",
       {{priority, 0},
        {priority, 0},
        {priority, 0},
        {priority, 0},
        {priority, 1000},
        {priority, 1000}},
       -1,
       {},
       {}},
      {"SETTINGS burst, ACKs free",
       {{settings, 0}, {settings_ack, 0}, {settings, 0}, {settings_ack, 0}, {settings, 0}},
       4,
       Breach::End::kGoAwayStopReading,
       "too_many_settings"},
      {"header block past its wire bytes",
       {{Hd(NGHTTP2_HEADERS, 60), 0},
        {Hd(NGHTTP2_CONTINUATION, 40), 0},
        {Hd(NGHTTP2_CONTINUATION, 1), 0}},
       2,
       Breach::End::kAbort,
       {}},
      {"a new block starts the count anew",
       {{Hd(NGHTTP2_HEADERS, 60, 0, 1), 0}, {Hd(NGHTTP2_HEADERS, 60, 0, 3), 0}},
       -1,
       {},
       {}},
      {"HEADERS on an id the client skipped",
       {{Hd(NGHTTP2_HEADERS, 1, 0, 1), 0},
        {Hd(NGHTTP2_HEADERS, 1, 0, 7), 0},
        {Hd(NGHTTP2_HEADERS, 1, 0, 5), 0}},
       2,
       Breach::End::kProtocolError,
       {}},
      {"HEADERS again on an id in use (trailers) is fine",
       {{Hd(NGHTTP2_HEADERS, 1, 0, 1), 0},
        {Hd(NGHTTP2_HEADERS, 1, 0, 3), 0},
        {Hd(NGHTTP2_HEADERS, 1, 0, 1), 0}},
       -1,
       {},
       {}},
  };
  const TransportOptions options = Small();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits(options);
    const Outcome out = Feed(limits, c.rows);
    // ASSERT, because the checks below dereference the breach, which Feed sets just when at is not
    // -1.
    ASSERT_EQ(out.at, c.breach_at);
    if (c.breach_at < 0) continue;
    EXPECT_EQ(out.breach->end, c.end);
    EXPECT_EQ(out.breach->debug, c.debug);
    EXPECT_FALSE(out.breach->why.ok());
  }
}

TEST(ConnectionLimitsTest, BreachesSayWhy) {
  const TransportOptions options = Small();
  ConnectionLimits limits(options);
  ASSERT_FALSE(limits.OnStreamError(At(0)));
  ASSERT_FALSE(limits.OnStreamError(At(0)));
  auto reset = limits.OnStreamError(At(0));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->why.message(), "transport: GOAWAY too_many_resets");
  EXPECT_EQ(reset->why.code(), Code::kResourceExhausted);
  EXPECT_FALSE(limits.OnStreamError(At(1000)));  // one token a second

  // HEADERS draws on no token bucket, so going back to At(0) changes nothing.
  auto block = limits.OnFrameHeader(Hd(NGHTTP2_HEADERS, 101), At(0));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->why.message(), "transport: a header block over 100 bytes on the wire");
}

TEST(ConnectionLimitsTest, PingsPastTheStrikesGoAway) {
  TransportOptions options;
  options.ping_policy.min_interval_without_calls = std::chrono::seconds(10);
  options.ping_policy.max_strikes = 2;
  ConnectionLimits limits(options);
  // Nothing came before the first ping, so it is no strike; the next two, 1 ms apart against an
  // interval of 10 s, are.
  EXPECT_FALSE(limits.OnPing(false, At(0)));
  EXPECT_FALSE(limits.OnPing(false, At(1)));  // strike 1
  EXPECT_FALSE(limits.OnPing(false, At(2)));  // strike 2
  limits.OnResponseFrameSent();               // real traffic clears them
  // Sending a response frame also makes the next ping free: this one is no strike, the two after
  // it are, and the ping at 6 ms goes past the allowed 2. Were strikes alone cleared, the breach
  // would come at 5 ms.
  EXPECT_FALSE(limits.OnPing(false, At(3)));
  EXPECT_FALSE(limits.OnPing(false, At(4)));
  EXPECT_FALSE(limits.OnPing(false, At(5)));
  auto breach = limits.OnPing(false, At(6));
  ASSERT_TRUE(breach);
  EXPECT_EQ(breach->end, Breach::End::kGoAway);
  EXPECT_EQ(breach->debug, "too_many_pings");
}

}  // namespace
}  // namespace kelm::rpc::http2
