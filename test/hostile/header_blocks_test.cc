// Header blocks built to cost the server: CONTINUATION floods, an HPACK
// bomb, and header lists either side of the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "test/hostile/hostile_fixture.h"
#include "test/support/h2_client.h"

namespace kelm::test {
namespace {

// --- Header blocks ---

TEST_F(HostileTest, ContinuationFloodEndsTheConnection) {
  StartCore();
  // Literal fields of 4000 bytes each, so the block keeps decoding.
  std::string filler;
  while (filler.size() < 20 * kMiB) filler += LiteralField("x-c", std::string(4000, 'c'));
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    std::size_t frames;
  };
  for (const Case& c :
       {Case{"16 KiB CONTINUATIONs", 16384, 1200}, Case{"empty CONTINUATIONs", 0, 5000}}) {
    SCOPED_TRACE(c.name);
    auto a = Attacker();
    std::string flood =
        HeadersFrameFromBlock(1, LiteralBlock(CheckHead("continuation")), false, false);
    for (std::size_t i = 0; i < c.frames; ++i) {
      flood += ContinuationFrame(
          1, std::string_view(filler).substr(i * c.frame_bytes, c.frame_bytes), false);
    }
    a->Send(flood);
    const Drained d = Drain(*a, kWait);
    // Both limits end the session inside nghttp2, which closes without a GOAWAY.
    if (const Frame* goaway = FindGoaway(d.frames)) {
      EXPECT_NE(goaway->ErrorCode(), kNoError);
    }
    EXPECT_TRUE(d.closed);
    for (const Frame& f : d.frames) EXPECT_NE(f.type, kHeaders) << "the call was answered";
  }
  EXPECT_EQ(ChecksRun("continuation"), 0u);
}

TEST_F(HostileTest, HpackBombIsResetBeforeTheCall) {
  StartCore();
  auto a = Attacker();
  // One 4096-byte table entry, then 5,000 one-byte references to it: 10 KiB
  // on the wire that decode to 20 MiB of header list.
  std::string block = LiteralBlock(CheckHead("bomb"));
  block += LiteralField("x-bomb", std::string(4096 - 32 - 6, 'b'), 0x40);
  block += std::string(5000, '\xBE');  // indexed: dynamic entry 62
  ASSERT_LT(block.size(), 16384u);
  ASSERT_TRUE(a->Send(HeadersFrameFromBlock(1, block, false) + DataFrame(1, CheckMessage(), true)));
  const CallResult r = a->ReadStream(1, kWait);
  EXPECT_TRUE(r.rst) << "the bomb was not reset";
  EXPECT_TRUE(r.headers.empty() && r.trailers.empty()) << "the bomb was answered";

  // The connection's HPACK state survived: the next call is served.
  ASSERT_TRUE(a->Send(HeadersFrameFromBlock(3, LiteralBlock(CheckHead("after")), false) +
                      DataFrame(3, CheckMessage(), true)));
  const CallResult next = a->ReadStream(3, kWait);
  EXPECT_EQ(FindField(next.trailers, "grpc-status"), "0");
  EXPECT_EQ(ChecksRun("bomb"), 0u);
}

// The field that fills the server's slice of header bytes is the last byte
// sent: the answer must not wait for bytes that never come.
TEST_F(HostileTest, AHeadEndingItsSliceIsAnswered) {
  StartCore();
  for (const std::size_t size : {65300, 65400, 65450}) {
    SCOPED_TRACE(testing::Message() << size << " bytes of x-bin");
    auto a = Attacker();
    const std::string block =
        LiteralBlock(CheckHead("slice")) + LiteralField("x-bin", std::string(size, '!'));
    ASSERT_TRUE(a->Send(SplitBlock(1, block, true)));
    const CallResult r = a->ReadStream(1, kWait);
    EXPECT_EQ(FindField(r.trailers, ":status"), "400");
    EXPECT_EQ(FindField(r.trailers, "grpc-status"), "13");
  }
  EXPECT_EQ(ChecksRun("slice"), 0u);
}

TEST_F(HostileTest, HeaderListLimits) {
  StartCore();
  std::size_t head = 0;
  for (const auto& [n, v] : CheckHead("list")) head += n.size() + v.size() + 32;
  // Fields of at most 60,000 bytes padding the list to `list` bytes.
  auto padded = [&](std::size_t list) {
    HeaderFields f = CheckHead("list");
    std::size_t left = list - head;
    for (int i = 0; left > 0; ++i) {
      char name[24];
      std::snprintf(name, sizeof name, "x-pad-%04d", i % 10000);
      // No remainder too small to hold a field of its own.
      const std::size_t cost = left <= 60000 ? left : left < 60100 ? left / 2 : 60000;
      f.emplace_back(name, std::string(cost - 32 - 10, 'p'));
      left -= cost;
    }
    return f;
  };
  {
    SCOPED_TRACE("16 MiB - 1 KiB: answered");
    auto a = Attacker();
    ASSERT_TRUE(a->Send(a->HeaderBlockFrames(1, padded(16 * kMiB - 1024), false) +
                        DataFrame(1, CheckMessage(), true)));
    const CallResult r = a->ReadStream(1, kWait);
    EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
  }
  {
    SCOPED_TRACE("16 MiB + 1 KiB: reset before the call");
    auto a = Attacker();
    ASSERT_TRUE(a->Send(a->HeaderBlockFrames(1, padded(16 * kMiB + 1024), false) +
                        DataFrame(1, CheckMessage(), true)));
    const CallResult r = a->ReadStream(1, kWait);
    EXPECT_TRUE(r.rst);
    EXPECT_TRUE(r.headers.empty() && r.trailers.empty()) << "answered with a header block";
  }
  EXPECT_EQ(ChecksRun("list"), 1u);
  {
    SCOPED_TRACE("one field of 65,537 bytes: connection error");
    auto a = Attacker();
    HeaderFields f = CheckHead("huge-field");
    const std::string block = LiteralBlock(f) + LiteralField("x-huge", std::string(65537, 'h'));
    ASSERT_TRUE(a->Send(SplitBlock(1, block, false) + DataFrame(1, CheckMessage(), true)));
    const Drained d = Drain(*a, kWait);
    const Frame* goaway = FindGoaway(d.frames);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->ErrorCode(), kCompressionError);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(ChecksRun("huge-field"), 0u);
  }
}

}  // namespace
}  // namespace kelm::test
