// Floods of control frames and of resets: PING, SETTINGS and RST_STREAM,
// each cut off by its budget and the connection ended.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test/hostile/hostile_fixture.h"
#include "test/support/h2_client.h"

namespace kelm::test {
namespace {

// --- Control-frame floods ---

TEST_F(HostileTest, PingFloodEndsWithTooManyPingsAfterTheThirdStrike) {
  StartCore();
  // Each pass takes a fresh connection to the same server. The second again expects four ACKs
  // numbered from 0, so strikes must not carry over from one connection to the next.
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "attacker reads the ACKs" : "attacker never reads");
    auto a = Attacker();
    // The counter fills the last four payload bytes, high byte first. Byte 7 is therefore its low
    // byte: PING 2 ends in 2, which is what the order check below compares.
    auto ping = [](uint32_t i) {
      return PingFrame({'f', 'l', 'o', 'o', static_cast<uint8_t>(i >> 24),
                        static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i)});
    };
    std::vector<Frame> frames;
    if (reads) {
      // One PING is in flight at a time, which is what lets the GOAWAY's place among the ACKs be
      // checked exactly. The bound of 50 only stops the loop if the server never objects.
      for (uint32_t i = 0; i < 50 && !FindGoaway(frames); ++i) {
        ASSERT_TRUE(a->Send(ping(i)));
        // Frames other than an ACK or a GOAWAY are kept and skipped over. A timeout or a close
        // also ends the wait.
        while (auto f = a->ReadFrame(kWait)) {
          // The type is taken before the move, since f must not be read afterwards.
          const bool acked = f->type == kPing;
          frames.push_back(std::move(*f));
          if (acked || frames.back().type == kGoaway) break;
        }
      }
    } else {
      std::string flood;
      // A PING frame is 9 bytes of header and 8 of payload, so this comes to 1.7 MB with nothing
      // read in between.
      for (uint32_t i = 0; i < 100000; ++i) flood += ping(i);
      a->Send(flood);  // the server may stop reading long before the end
    }
    // Appended behind the frames already read, so the vector stays in order of arrival.
    Drained rest = Drain(*a, kWait);
    frames.insert(frames.end(), rest.frames.begin(), rest.frames.end());
    EXPECT_TRUE(rest.closed) << "the connection stayed open";

    // ACKs of the first four PINGs in order, the GOAWAY right after the fourth.
    std::vector<const Frame*> seen;
    // These pointers go into the frames vector, which must not grow from here on.
    for (const Frame& f : frames) {
      if (f.type == kPing || f.type == kGoaway) seen.push_back(&f);
    }
    ASSERT_GE(seen.size(), 5u);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(seen[i]->type == kPing && seen[i]->ack()) << "frame " << i;
      EXPECT_EQ(seen[i]->PingData()[7], i) << "ACKs out of order";
    }
    // A flood read in one go has later PINGs ACKed before the GOAWAY goes out.
    const Frame* goaway = FindGoaway(frames);
    ASSERT_NE(goaway, nullptr);
    if (reads) {
      // Both pointers lead into the same vector, so equality means the very same frame, not one
      // like it.
      EXPECT_EQ(seen[4], goaway) << "GOAWAY not right after the fourth ACK";
    }
    EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
    // No request was opened on this connection, hence stream 0.
    EXPECT_EQ(goaway->GoawayLastStream(), 0u);
    EXPECT_EQ(goaway->GoawayDebug(), "too_many_pings");
  }
}

TEST_F(HostileTest, SettingsFloodAndOversizedSettings) {
  StartCore();
  {
    SCOPED_TRACE("100,000 SETTINGS, never reading the ACKs");
    auto a = Attacker();
    const int small = 16 * 1024;
    // With a small receive buffer the unread ACKs soon back up into the server instead of resting
    // in this client's kernel.
    setsockopt(a->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string flood;
    for (int i = 0; i < 100000; ++i) flood += SettingsFrame({});
    a->Send(flood);
    const Drained d = Drain(*a, kWait);
    std::size_t acks = 0;
    for (const Frame& f : d.frames) acks += f.type == kSettings && f.ack();
    // nghttp2 ends the session once 1000 ACKs wait unsent.
    EXPECT_LT(acks, 2000u);
    EXPECT_TRUE(d.closed) << "a SETTINGS flood left the connection open";
  }
  {
    SCOPED_TRACE("33 entries in one SETTINGS frame");
    auto a = Attacker();
    // The same setting 33 times: entries are counted, not distinct settings. At 6 bytes each the
    // payload is 198 bytes, so the frame's size is not what gets it refused.
    std::vector<std::pair<uint16_t, uint32_t>> entries(33, {kSettingsInitialWindowSize, 65535});
    ASSERT_TRUE(a->Send(SettingsFrame(entries)));
    const Drained d = Drain(*a, kWait);
    const Frame* goaway = FindGoaway(d.frames);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
    EXPECT_TRUE(d.closed);
  }
  {
    SCOPED_TRACE("32 entries are taken");
    auto a = Attacker();
    // One entry fewer than the case above, so the two together pin the limit. 65535 is the
    // protocol's default window, so taking the frame changes nothing.
    std::vector<std::pair<uint16_t, uint32_t>> entries(32, {kSettingsInitialWindowSize, 65535});
    ASSERT_TRUE(a->Send(SettingsFrame(entries)));
    // A single frame is read, so the ACK must be the first to arrive once the connection is set
    // up.
    auto f = a->ReadFrame(kWait);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->type == kSettings && f->ack());
  }
}

// --- Resets ---

TEST_F(HostileTest, RapidResetIsCutOffByTheIncomingResetLimit) {
  StartCore();
  auto a = Attacker();
  std::string flood;
  // Client streams have odd numbers, so these run from 1 to 9999. Each is reset before it has sent
  // a message or ended, which is why no Check may run.
  for (uint32_t i = 0, stream = 1; i < 5000; ++i, stream += 2) {
    flood += a->HeadersFrame(stream, CheckHead("rapid"), false) + RstStreamFrame(stream, kCancel);
  }
  a->Send(flood);
  const Drained d = Drain(*a, kWait);
  const Frame* goaway = FindGoaway(d.frames);
  ASSERT_NE(goaway, nullptr) << "5000 resets in a burst were all taken";
  // nghttp2's limit on incoming resets: a burst of 1000, then 33 a second.
  EXPECT_EQ(goaway->ErrorCode(), kInternalError);
  // The n-th stream has id 2n - 1, so an id below 3000 means at most 1500 streams were taken: the
  // burst of 1000 and some slack for the refill.
  EXPECT_LT(goaway->GoawayLastStream(), 2u * 1500);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(ChecksRun("rapid"), 0u);
}

// Here the resets are the server's own, drawn by malformed requests, whereas the rapid-reset test
// sends them from the client. The two meet different limits and so end in different error codes.
TEST_F(HostileTest, ResetFloodRunsTheResetBudgetDry) {
  StartCore();
  auto a = Attacker();
  // Each request draws RST_STREAM PROTOCOL_ERROR: an upper-case field name.
  HeaderFields bad = CheckHead("reset");
  bad.emplace_back("X-Upper", "1");
  std::string flood;
  for (uint32_t i = 0, stream = 1; i < 3000; ++i, stream += 2) {
    flood += a->HeadersFrame(stream, bad, true);
  }
  a->Send(flood);
  Outcomes o;
  ReadOutcomes(*a, o, 3000, kWait);
  // The outcomes may be in before the connection has ended, so the rest is drained just to see the
  // close.
  if (!o.closed) o.closed = Drain(*a, kWait).closed;
  std::size_t protocol_errors = 0;
  for (const auto& [id, s] : o.streams) {
    protocol_errors += s.rst == kProtocolError;
    EXPECT_FALSE(s.headers || s.status) << "stream " << id << " was answered";
  }
  EXPECT_GE(protocol_errors, 1000u);  // the burst
  EXPECT_LT(protocol_errors, 3000u);  // far fewer than asked for
  const Frame* goaway = FindGoaway(o.connection);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
  EXPECT_EQ(goaway->GoawayDebug(), "too_many_resets");
  EXPECT_TRUE(o.closed);
  EXPECT_EQ(ChecksRun("reset"), 0u);
}

}  // namespace
}  // namespace kelm::test
