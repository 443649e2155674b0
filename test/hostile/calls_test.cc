// DATA and calls that hold the server's budgets: empty frames, messages at
// the size limit, calls that never send or cannot be answered, buffered
// request bytes, and memory per finished call.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test/hostile/hostile_fixture.h"
#include "test/support/h2_client.h"

namespace kelm::test {
namespace {

// --- DATA ---

TEST_F(HostileTest, EmptyDataFramesRunTheEmptyFrameBudgetDry) {
  StartCore();
  // 100 empty frames stay within the budget and the call is still answered; the 101st costs the
  // whole connection. Each count gets a connection of its own, so the first flood cannot add to
  // the second.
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
    // A zero flag byte, then the big-endian length 0x00400001 = 4194305. The explicit 5 is needed:
    // from the literal alone the string would stop at the first zero byte and be empty.
    const std::string prefix("\x00\x00\x40\x00\x01", 5);
    // END_STREAM is not set, so the refusal has to come from the length alone, without waiting for
    // a body.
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
    // The limit applies to the message without its 5-byte prefix, so these 4194309 bytes must
    // still be accepted.
    const std::string message = PaddedCheckMessage(4194304);
    ASSERT_EQ(message.size(), 4194304u + 5);
    ASSERT_TRUE(a->Send(a->HeadersFrame(1, CheckHead("big"), false)));
    flow.Open(1);
    Outcomes o;
    ASSERT_NO_FATAL_FAILURE(flow.SendAndRead(1, message, o));
    ASSERT_TRUE(o.streams[1].status.has_value())
        << "no status; reset: " << o.streams[1].rst.has_value();
    EXPECT_EQ(*o.streams[1].status, "0");
  }
}

// --- Calls and budgets ---

TEST_F(HostileTest, CallsThatNeverSendTheirMessage) {
  StartCore();
  auto a = Attacker();
  // Streams 1 to 8191 (2 x 4096 - 1) fill the budget; 8193 is the first that may be refused.
  constexpr uint32_t kCalls = 10000, kBudget = 4096;
  std::string flood;
  for (uint32_t i = 0; i < kCalls; ++i)
    flood += a->HeadersFrame(2 * i + 1, CheckHead("silent"), false);
  a->Send(flood);
  Outcomes o;
  // Waits for 5,904 calls to end. The 4,096 within the budget stay open, so waiting for all 10,000
  // would only run into the timeout.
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
  // Either every call past the budget was refused, or the connection ended before that, and then
  // the resets must be the reason.
  if (refused < kCalls - kBudget) {
    ASSERT_NE(goaway, nullptr) << refused << " refused and no GOAWAY";
    EXPECT_EQ(goaway->GoawayDebug(), "too_many_resets");
  }
  // With these constants the bound is min(5904, 1000) = 1000 refusals before the connection may be
  // given up.
  EXPECT_GE(refused, std::min<std::size_t>(kCalls - kBudget, 1000));
  EXPECT_EQ(ChecksRun("silent"), 0u);
}

TEST_F(HostileTest, AnswersThatCannotBeWritten) {
  StartCore();
  // With window 0 the answers' headers leave and their messages cannot. The
  // server keeps reading (the window may open any time) and, once the held
  // answers reach the output bound, refuses new calls as not processed.
  const auto flood_with_window_zero = [&](H2Client& a, uint32_t calls) {
    // Has to precede the calls, or early answers could leave whole before the window is closed.
    ASSERT_TRUE(a.Send(SettingsFrame({{kSettingsInitialWindowSize, 0}})));
    std::string flood;
    for (uint32_t i = 0; i < calls; ++i) {
      flood += a.HeadersFrame(2 * i + 1, CheckHead("window0"), false);
      flood += DataFrame(2 * i + 1, CheckMessage(), true);
    }
    a.Send(flood);
  };
  // A held answer shows as headers without a status, since the trailers come after the message. A
  // stream reset after its headers lands in none of the three counts, so it would break the `ok +
  // refused` sum checked below.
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
    // Held calls cannot end, so 10,000 is out of reach: reading stops when the server closes the
    // connection or kWait runs out.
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
    // Saved because the next count overwrites `waiting`; at least this many calls must finish with
    // status 0 later.
    const std::size_t held = waiting;
    // A new initial window also shifts the windows of streams already open, here from 0 to 65535,
    // so the held messages can leave without a WINDOW_UPDATE for each stream.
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
    // Raises both windows to the maximum: 65535 + (0x7fffffff - 65535) = 2^31 - 1, and a larger
    // increment would overflow. HTTP/2 flow control then holds nothing back, so the unread answers
    // pile up against the small TCP receive buffer.
    ASSERT_TRUE(a->Send(SettingsFrame({{kSettingsInitialWindowSize, 0x7fffffff}}) +
                        WindowUpdateFrame(0, 0x7fffffff - 65535)));
    for (uint32_t i = 0; i < 10000; ++i) {
      std::string call = a->HeadersFrame(2 * i + 1, CheckHead("unread"), false);
      call += DataFrame(2 * i + 1, CheckMessage(), true);
      if (!a->Send(call)) break;  // the server stopped reading
    }
    // No expectation follows: the pause keeps the unread connection open a little longer.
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
      // END_STREAM goes on the piece that brings the call to its full 4194309 bytes, and on no
      // earlier one.
      ASSERT_TRUE(flow.Send(stream, std::string_view(message).substr(sent[i], n),
                            sent[i] + n == message.size()));
      sent[i] += n;
      progress = true;
    }
    bool all_done = true;
    for (uint32_t i = 0; i < kCalls; ++i) all_done = all_done && done(i);
    if (all_done) break;
    ASSERT_LT(Clock::now(), deadline);
    // Waits only when no call could send a byte. `o` is filled by Wait alone, so a refusal shows
    // up here, and a refused call may be sent more DATA until then.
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
  // All answers draw on one connection window that starts at 65535 bytes, and the test itself
  // sends no later update for it.
  ASSERT_TRUE(a->Send(WindowUpdateFrame(0, 0x7fffffff - 65535)));
  // With kSlowdown 1 this is 100,000 calls, with the first reading after 10,000. `first` has to be
  // a multiple of `batch`: the reading is taken only when a batch ends exactly there (the 50th),
  // else rss_first stays 0.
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
  // The min() makes a process that shrank count as growth 0 instead of wrapping around.
  const std::size_t growth = rss_last - std::min(rss_last, rss_first);
  std::printf("[ figures  ] RSS after %u calls %zu KiB, after %u calls %zu KiB\n", first,
              rss_first / 1024, total, rss_last / 1024);
  if (!kSanitized) {
    // With 90,000 calls between the readings, 4 MiB comes to under 47 bytes a call, so even a
    // small leftover per call fails the test.
    EXPECT_LT(growth, 4 * kMiB) << "memory grows with finished calls";
  }
}

}  // namespace
}  // namespace kelm::test
