/*
 * Drives Keepalive through scripted timelines, passing each time point in by hand so that no test
 * sleeps or reads a clock. OnReceived reports arriving bytes and OnTimer returns the action due at
 * that moment. One test replays tables of such events, while the other checks that Due names the
 * next moment OnTimer is needed.
 */
#include "rpc/http2/keepalive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;
using Action = Keepalive::Action;

// One event of a timeline: bytes arrive, or the timer fires and does `want`.
struct Event {
  std::chrono::milliseconds at;
  bool received = false;
  // Compared only for timer events; an entry with just a time, such as {119ms}, therefore expects
  // the timer to do nothing.
  Action want = Action::kNone;
};

struct Case {
  std::string name;
  std::vector<Event> events;
};

// The timeout runs from when the PING was actually sent: a timer first firing at 500 ms times out
// at 520 ms, not 120 ms.
TEST(KeepaliveTest, PingsAnIdlePeerAndGivesUpOnlyWhenNothingFollows) {
  // keepalive_time 100 ms, keepalive_timeout 20 ms; started at 0.
  const std::vector<Case> cases = {
      {"quiet until the time: nothing", {{99ms}}},
      {"idle for the time: a PING", {{100ms, false, Action::kSendPing}}},
      {"a frame moves the PING later",
       {{50ms, true}, {100ms}, {149ms}, {150ms, false, Action::kSendPing}}},
      {"no frame after the PING: timed out",
       {{100ms, false, Action::kSendPing}, {119ms}, {120ms, false, Action::kTimedOut}}},
      {"any frame after the PING keeps it alive",
       {{100ms, false, Action::kSendPing},
        {110ms, true},
        {120ms},
        {209ms},
        {210ms, false, Action::kSendPing}}},
      {"a frame at the PING's own time is not an answer",
       {{100ms, true},
        {200ms, false, Action::kSendPing},
        {200ms, true},
        {220ms, false, Action::kTimedOut}}},
      {"a late timer catches up with one PING",
       {{500ms, false, Action::kSendPing}, {510ms}, {520ms, false, Action::kTimedOut}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Keepalive::TimePoint start{};
    Keepalive keepalive(100ms, 20ms);
    keepalive.OnReceived(start);
    for (const Event& e : c.events) {
      if (e.received) {
        keepalive.OnReceived(start + e.at);
        continue;
      }
      EXPECT_EQ(keepalive.OnTimer(start + e.at), e.want) << "at " << e.at.count() << " ms";
    }
  }
}

TEST(KeepaliveTest, DueSaysWhenTheTimerHasSomethingToDo) {
  const Keepalive::TimePoint start{};
  Keepalive keepalive(100ms, 20ms);
  keepalive.OnReceived(start);
  EXPECT_EQ(keepalive.Due(), start + 100ms);
  keepalive.OnReceived(start + 30ms);
  EXPECT_EQ(keepalive.Due(), start + 130ms);
  // ASSERT, because the deadline checked next, 130 + 20 = 150 ms, exists only if this PING went
  // out.
  ASSERT_EQ(keepalive.OnTimer(start + 130ms), Action::kSendPing);
  EXPECT_EQ(keepalive.Due(), start + 150ms);
  keepalive.OnReceived(start + 140ms);
  ASSERT_EQ(keepalive.OnTimer(start + 150ms), Action::kNone);
  // Idle time counts from the frame at 140 ms, not from this timer call at 150 ms.
  EXPECT_EQ(keepalive.Due(), start + 240ms);
}

}  // namespace
}  // namespace kelm::rpc::http2
