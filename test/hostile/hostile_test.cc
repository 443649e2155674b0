// Abusive clients against the server as a separate process. Every test runs
// its attack while a well-behaved client keeps calling Check on another
// connection, and then holds the server to the same outcome: still running,
// every monitor call OK and quick, resident memory bounded, nothing on
// standard error but the start-up line and Check's own lines. What the
// attacker's connection gets (GOAWAY, RST_STREAM, close) is checked on the
// attacker's side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/server_options.h"
#include "test/hostile/hostile_fixture.h"
#include "test/support/h2_client.h"

namespace kelm::test {
namespace {

// --- Control-frame floods ---

TEST_F(HostileTest, PingFloodEndsWithTooManyPingsAfterTheThirdStrike) {
  StartCore();
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "attacker reads the ACKs" : "attacker never reads");
    auto a = Attacker();
    auto ping = [](uint32_t i) {
      return PingFrame({'f', 'l', 'o', 'o', static_cast<uint8_t>(i >> 24),
                        static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i)});
    };
    std::vector<Frame> frames;
    if (reads) {
      for (uint32_t i = 0; i < 50 && !FindGoaway(frames); ++i) {
        ASSERT_TRUE(a->Send(ping(i)));
        while (auto f = a->ReadFrame(kWait)) {
          const bool acked = f->type == kPing;
          frames.push_back(std::move(*f));
          if (acked || frames.back().type == kGoaway) break;
        }
      }
    } else {
      std::string flood;
      for (uint32_t i = 0; i < 100000; ++i) flood += ping(i);
      a->Send(flood);  // the server may stop reading long before the end
    }
    Drained rest = Drain(*a, kWait);
    frames.insert(frames.end(), rest.frames.begin(), rest.frames.end());
    EXPECT_TRUE(rest.closed) << "the connection stayed open";

    // ACKs of the first four PINGs in order, the GOAWAY right after the fourth.
    std::vector<const Frame*> seen;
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
      EXPECT_EQ(seen[4], goaway) << "GOAWAY not right after the fourth ACK";
    }
    EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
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
    std::vector<std::pair<uint16_t, uint32_t>> entries(32, {kSettingsInitialWindowSize, 65535});
    ASSERT_TRUE(a->Send(SettingsFrame(entries)));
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
  for (uint32_t i = 0, stream = 1; i < 5000; ++i, stream += 2) {
    flood += a->HeadersFrame(stream, CheckHead("rapid"), false) + RstStreamFrame(stream, kCancel);
  }
  a->Send(flood);
  const Drained d = Drain(*a, kWait);
  const Frame* goaway = FindGoaway(d.frames);
  ASSERT_NE(goaway, nullptr) << "5000 resets in a burst were all taken";
  // nghttp2's limit on incoming resets: a burst of 1000, then 33 a second.
  EXPECT_EQ(goaway->ErrorCode(), kInternalError);
  EXPECT_LT(goaway->GoawayLastStream(), 2u * 1500);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(ChecksRun("rapid"), 0u);
}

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

// --- DATA ---

TEST_F(HostileTest, EmptyDataFramesRunTheEmptyFrameBudgetDry) {
  StartCore();
  for (const int empties : {100, 101}) {
    SCOPED_TRACE(std::to_string(empties) + " empty DATA frames");
    auto a = Attacker();
    std::string flood = a->HeadersFrame(1, CheckHead("empty"), false);
    for (int i = 0; i < empties; ++i) flood += DataFrame(1, "", false);
    flood += DataFrame(1, CheckMessage(), true);
    ASSERT_TRUE(a->Send(flood));
    if (empties == 100) {
      const CallResult r = a->ReadStream(1, kWait);
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
      continue;
    }
    const Drained d = Drain(*a, kWait);
    const Frame* goaway = FindGoaway(d.frames);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
    EXPECT_EQ(goaway->GoawayDebug(), "too_many_empty_frames");
    EXPECT_TRUE(d.closed);
  }
}

TEST_F(HostileTest, MessageSizeLimitOnThePrefix) {
  StartCore();
  {
    SCOPED_TRACE("4 MiB + 1 in the prefix, no body sent");
    auto a = Attacker();
    const std::string prefix("\x00\x00\x40\x00\x01", 5);
    ASSERT_TRUE(a->Send(a->HeadersFrame(1, CheckHead("big"), false) + DataFrame(1, prefix, false)));
    const CallResult r = a->ReadStream(1, kWait);
    EXPECT_EQ(FindField(r.trailers, "grpc-status"), "8");
    EXPECT_EQ(FindField(r.trailers, "grpc-message"),
              "grpc: received message larger than max (4194305 vs. 4194304)");
  }
  {
    SCOPED_TRACE("4 MiB body exactly: answered with a status");
    auto a = Attacker();
    FlowSender flow(*a);
    const std::string message = PaddedCheckMessage(4194304);
    ASSERT_EQ(message.size(), 4194304u + 5);
    ASSERT_TRUE(a->Send(a->HeadersFrame(1, CheckHead("big"), false)));
    flow.Open(1);
    Outcomes o;
    for (std::size_t sent = 0; sent < message.size();) {
      const auto n = static_cast<std::size_t>(
          std::min<int64_t>(flow.Allowed(1), static_cast<int64_t>(message.size() - sent)));
      if (n == 0) {
        ASSERT_TRUE(flow.Wait(kWait, &o)) << "no window after " << sent << " bytes";
        continue;
      }
      ASSERT_TRUE(
          flow.Send(1, std::string_view(message).substr(sent, n), sent + n == message.size()));
      sent += n;
    }
    const auto deadline = Clock::now() + kWait;
    while (o.ended == 0 && Clock::now() < deadline) flow.Wait(kWait, &o);
    ASSERT_TRUE(o.streams[1].status.has_value())
        << "no status; reset: " << o.streams[1].rst.has_value();
    EXPECT_EQ(*o.streams[1].status, "0");
  }
}

// --- Calls and budgets ---

TEST_F(HostileTest, CallsThatNeverSendTheirMessage) {
  StartCore();
  auto a = Attacker();
  constexpr uint32_t kCalls = 10000, kBudget = 4096;
  std::string flood;
  for (uint32_t i = 0; i < kCalls; ++i)
    flood += a->HeadersFrame(2 * i + 1, CheckHead("silent"), false);
  a->Send(flood);
  Outcomes o;
  ReadOutcomes(*a, o, kCalls - kBudget, kWait);
  std::size_t refused = 0;
  for (const auto& [id, s] : o.streams) {
    EXPECT_FALSE(s.headers || s.status) << "stream " << id << " was answered";
    if (s.rst) {
      EXPECT_EQ(*s.rst, kRefusedStream) << "stream " << id;
      EXPECT_GT(id, 2 * kBudget - 1) << "refused within the budget";
      ++refused;
    }
  }
  // Refusals are resets we send: past the reset budget the connection ends.
  const Frame* goaway = FindGoaway(o.connection);
  if (refused < kCalls - kBudget) {
    ASSERT_NE(goaway, nullptr) << refused << " refused and no GOAWAY";
    EXPECT_EQ(goaway->GoawayDebug(), "too_many_resets");
  }
  EXPECT_GE(refused, std::min<std::size_t>(kCalls - kBudget, 1000));
  EXPECT_EQ(ChecksRun("silent"), 0u);
}

TEST_F(HostileTest, AnswersThatCannotBeWritten) {
  StartCore();
  // With window 0 the answers' headers leave and their messages cannot. The
  // server keeps reading (the window may open any time) and, once the held
  // answers reach the output bound, refuses new calls as not processed.
  const auto flood_with_window_zero = [&](H2Client& a, uint32_t calls) {
    ASSERT_TRUE(a.Send(SettingsFrame({{kSettingsInitialWindowSize, 0}})));
    std::string flood;
    for (uint32_t i = 0; i < calls; ++i) {
      flood += a.HeadersFrame(2 * i + 1, CheckHead("window0"), false);
      flood += DataFrame(2 * i + 1, CheckMessage(), true);
    }
    a.Send(flood);
  };
  const auto count = [](const Outcomes& o, std::size_t* waiting, std::size_t* ok,
                        std::size_t* refused) {
    *waiting = *ok = *refused = 0;
    for (const auto& [id, s] : o.streams) {
      *waiting += s.headers && !s.rst && !s.status;
      *ok += s.status == "0";
      *refused += s.rst == kRefusedStream && !s.headers;
    }
  };
  std::size_t waiting, ok, refused;
  {
    SCOPED_TRACE("10,000 calls: held answers, refusals, then the reset budget ends it");
    auto a = Attacker();
    flood_with_window_zero(*a, 10000);
    Outcomes o;
    ReadOutcomes(*a, o, 10000, kWait);
    count(o, &waiting, &ok, &refused);
    EXPECT_GE(waiting, 500u);
    EXPECT_LE(waiting, 4096u);
    EXPECT_GE(refused, 1000u);
    const Frame* goaway = FindGoaway(o.connection);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->GoawayDebug(), "too_many_resets");
  }
  {
    SCOPED_TRACE("2,000 calls: once the window opens every call is answered or refused");
    auto a = Attacker();
    flood_with_window_zero(*a, 2000);
    Outcomes o;
    ReadOutcomes(*a, o, 2000, 1000ms * kSlowdown);
    count(o, &waiting, &ok, &refused);
    EXPECT_GE(waiting, 500u);
    const std::size_t held = waiting;
    ASSERT_TRUE(a->Send(SettingsFrame({{kSettingsInitialWindowSize, 65535}})));
    ReadOutcomes(*a, o, 2000, 10000ms * kSlowdown);
    count(o, &waiting, &ok, &refused);
    EXPECT_EQ(ok + refused, 2000u);
    EXPECT_GE(ok, held);
    EXPECT_EQ(FindGoaway(o.connection), nullptr);
  }
  {
    SCOPED_TRACE("the client never reads");
    auto a = Attacker();
    const int small = 16 * 1024;
    setsockopt(a->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(a->Send(SettingsFrame({{kSettingsInitialWindowSize, 0x7fffffff}}) +
                        WindowUpdateFrame(0, 0x7fffffff - 65535)));
    for (uint32_t i = 0; i < 10000; ++i) {
      std::string call = a->HeadersFrame(2 * i + 1, CheckHead("unread"), false);
      call += DataFrame(2 * i + 1, CheckMessage(), true);
      if (!a->Send(call)) break;  // the server stopped reading
    }
    std::this_thread::sleep_for(500ms);
  }
}

TEST_F(HostileTest, BufferedRequestBytesStayWithinTheBudget) {
  StartCore();
  auto a = Attacker();
  FlowSender flow(*a);
  // 24 calls of 4 MiB each, sent round-robin as far as the windows allow:
  // 96 MiB that would all be held at once without the budget. Past it the
  // oldest call goes on and younger ones are refused (the fixture checks the
  // server's memory).
  constexpr uint32_t kCalls = 24;
  const std::string message = PaddedCheckMessage(4194304);
  std::vector<std::size_t> sent(kCalls, 0);
  std::string heads;
  for (uint32_t i = 0; i < kCalls; ++i) {
    heads += a->HeadersFrame(2 * i + 1, CheckHead("buffered"), false);
    flow.Open(2 * i + 1);
  }
  ASSERT_TRUE(a->Send(heads));
  Outcomes o;
  const auto refused = [&](uint32_t stream) {
    auto it = o.streams.find(stream);
    return it != o.streams.end() && it->second.rst.has_value();
  };
  const auto done = [&](uint32_t i) { return sent[i] == message.size() || refused(2 * i + 1); };
  const auto deadline = Clock::now() + 60s * kSlowdown;
  // Each pass starts one call further on, so every call is under way at
  // once however little window the connection has.
  for (uint32_t pass = 0;; ++pass) {
    bool progress = false;
    for (uint32_t k = 0; k < kCalls; ++k) {
      const uint32_t i = (k + pass) % kCalls;
      const uint32_t stream = 2 * i + 1;
      if (done(i)) continue;
      const auto n = static_cast<std::size_t>(
          std::min<int64_t>(flow.Allowed(stream), static_cast<int64_t>(message.size() - sent[i])));
      if (n == 0) continue;
      ASSERT_TRUE(flow.Send(stream, std::string_view(message).substr(sent[i], n),
                            sent[i] + n == message.size()));
      sent[i] += n;
      progress = true;
    }
    bool all_done = true;
    for (uint32_t i = 0; i < kCalls; ++i) all_done = all_done && done(i);
    if (all_done) break;
    ASSERT_LT(Clock::now(), deadline);
    if (!progress) {
      ASSERT_TRUE(flow.Wait(kWait, &o)) << "the server gave no more window";
    }
  }
  while (o.ended < kCalls && Clock::now() < deadline) flow.Wait(kWait, &o);
  std::size_t ok = 0, refusals = 0;
  for (const auto& [id, s] : o.streams) {
    ok += s.status == "0";
    if (s.rst) {
      EXPECT_EQ(*s.rst, kRefusedStream) << "stream " << id;
      EXPECT_FALSE(s.headers || s.status) << "stream " << id << " refused after an answer";
      ++refusals;
    }
  }
  EXPECT_EQ(ok + refusals, kCalls) << "a call neither answered nor refused";
  EXPECT_GE(ok, 1u) << "the oldest call did not go on";
  EXPECT_GE(refusals, 1u) << "96 MiB held at once";
}

TEST_F(HostileTest, NoGrowthPerFinishedCall) {
  StartCore();
  auto a = Attacker();
  a->set_auto_ack_settings(true);
  a->set_auto_ack_pings(true);
  ASSERT_TRUE(a->Send(WindowUpdateFrame(0, 0x7fffffff - 65535)));
  const uint32_t total = 100000 / kSlowdown, first = total / 10, batch = 200;
  const std::string message = CheckMessage("many");
  std::size_t rss_first = 0;
  uint32_t ok = 0;
  for (uint32_t done = 0; done < total; done += batch) {
    std::string calls;
    for (uint32_t i = done; i < done + batch; ++i) {
      calls += a->HeadersFrame(2 * i + 1, CheckHead("many"), false) +
               DataFrame(2 * i + 1, message, true);
    }
    ASSERT_TRUE(a->Send(calls));
    Outcomes o;
    ReadOutcomes(*a, o, batch, kWait);
    ASSERT_EQ(o.ended, batch) << "after " << done << " calls";
    for (const auto& [id, s] : o.streams) ok += s.status == "0";
    if (done + batch == first) rss_first = server_.Rss();
  }
  EXPECT_EQ(ok, total);
  const std::size_t rss_last = server_.Rss();
  const std::size_t growth = rss_last - std::min(rss_last, rss_first);
  std::printf("[ figures  ] RSS after %u calls %zu KiB, after %u calls %zu KiB\n", first,
              rss_first / 1024, total, rss_last / 1024);
  if (!kSanitized) {
    EXPECT_LT(growth, 4 * kMiB) << "memory grows with finished calls";
  }
}

// --- Connections ---

TEST_F(HostileTest, IdleConnectionsStayAndDribblersAreClosedAtTheSetUpDeadline) {
  constexpr std::size_t kEach = 5000;
  const std::size_t limit = RaiseFdLimit();
  if (limit < 2 * kEach + 200) {
    GTEST_SKIP() << "descriptor limit " << limit << " is below the " << 2 * kEach + 200
                 << " this test needs";
  }
  constexpr auto kSetUp = 2000ms;
  StartWithOptions({"handshake_timeout_ms=" + std::to_string(kSetUp.count() * kSlowdown)});
  latency_bound_ = 300ms;
  memory_bound_ = 2 * kEach * 24 * 1024;  // per connection, not per attack

  std::vector<std::unique_ptr<H2Client>> idle, dribblers;
  const std::string hello = std::string(kClientPreface) + SettingsFrame({});
  const auto opened = Clock::now();
  // In batches, each accepted (our SETTINGS read) before the next: a burst
  // of 10,000 connects overflows the kernel's listen queue, whose drops and
  // retransmissions are the kernel's, not the server's.
  constexpr std::size_t kBatch = 500;
  for (std::size_t i = 0; i < kEach; ++i) {
    idle.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(idle.back()->Connect(server_.port())) << i;
    ASSERT_TRUE(idle.back()->Send(hello));
    dribblers.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(dribblers.back()->Connect(server_.port())) << i;
    if ((i + 1) % kBatch != 0) continue;
    for (std::size_t j = i + 1 - kBatch; j <= i; ++j) {
      auto f = idle[j]->ReadFrame(kWait);
      ASSERT_TRUE(f && f->type == kSettings) << "connection " << j << " not served";
    }
  }
  // One preface byte per connection every 200 ms: it would take 4.8 s.
  for (std::size_t byte = 0; Clock::now() - opened < kSetUp * kSlowdown + 1s; ++byte) {
    for (auto& d : dribblers) {
      if (byte < kClientPreface.size()) d->Send(kClientPreface.substr(byte, 1));
    }
    std::this_thread::sleep_for(200ms);
  }
  std::size_t dribblers_open = 0;
  for (auto& d : dribblers) dribblers_open += !d->WaitClosed(kWait);
  // Only now: the set-up deadline runs from acceptance, and the last batch
  // was accepted a moment ago.
  EXPECT_EQ(dribblers_open, 0u) << "connections past the set-up deadline stayed open";

  // Every idle connection is still served: a PING is answered.
  for (auto& c : idle) c->Send(PingFrame({'i', 'd', 'l', 'e', 0, 0, 0, 0}));
  std::size_t answered = 0, closed = 0;
  const auto deadline = Clock::now() + 20s * kSlowdown;  // for all of them
  for (auto& c : idle) {
    while (Clock::now() < deadline) {
      auto f = c->ReadFrame(std::max(
          1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      if (!f) break;
      if (f->type == kPing && f->ack()) {
        ++answered;
        break;
      }
    }
    closed += c->closed();
  }
  EXPECT_EQ(answered, kEach) << closed << " idle connections were closed";
}

}  // namespace
}  // namespace kelm::test
