// The session in memory: set-up, keepalive and the client ping policy.
#include "rpc/http2/session_test_fixture.h"

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;

// --- Set-up ---

TEST_F(SessionTest, ServerSpeaksFirstWithOneSettingAndNoWindowUpdate) {
  Start();
  const std::vector<Frame> first = SentFrames();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(test::FrameHeader(first[0].length, first[0].type, first[0].flags, first[0].stream_id) +
                first[0].payload,
            kServerSettings);

  ASSERT_TRUE(Send(kPreface + SettingsFrame({}) + SettingsFrame({}, true) + Ping('1')).ok());
  EXPECT_EQ(Sent(), (Out{"SETTINGS ACK", "PING ACK ping #1."}));
}

TEST_F(SessionTest, BadSetUpFailsReceiveAndQueuesNothing) {
  std::string bad_preface = kPreface;
  bad_preface[3] = '-';
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // empty: a good set-up
  };
  const Case cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "transport: bad connection preface"},
      {"wrong byte in the preface", bad_preface + SettingsFrame({}),
       "transport: bad connection preface"},
      {"first frame PING", kPreface + Ping('1'), "transport: first frame is not SETTINGS"},
      {"first frame SETTINGS ACK", kPreface + SettingsFrame({}, true),
       "transport: first frame is a SETTINGS ACK"},
      {"first frame WINDOW_UPDATE", kPreface + test::WindowUpdateFrame(0, 100),
       "transport: first frame is not SETTINGS"},
      {"first frame HEADERS",
       kPreface + test::HeadersFrameFromBlock(1, test::HpackEncoder().Encode(Head()), true),
       "transport: first frame is not SETTINGS"},
      {"a good set-up", kPreface + SettingsFrame({{test::kSettingsMaxFrameSize, 16384}}), ""},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: the checks keep their place across reads.
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (bytewise ? ", byte by byte" : ""));
      Start();
      ASSERT_EQ(Sent(), (Out{"SETTINGS MAX_FRAME_SIZE=16384"}));
      Status s;
      for (std::size_t at = 0; s.ok() && at < c.bytes.size(); at += bytewise ? 1 : c.bytes.size()) {
        s = Send(std::string_view(c.bytes).substr(at, bytewise ? 1 : std::string::npos));
      }
      if (c.reason.empty()) {
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(Sent(), (Out{"SETTINGS ACK"}));
        continue;
      }
      EXPECT_EQ(s, UnknownError(c.reason));
      EXPECT_THAT(Unsent(), IsEmpty()) << "no GOAWAY, nothing else";
    }
  }
}

TEST_F(SessionTest, SetUpDeadline) {
  TransportOptions options;
  options.handshake_timeout = 10s;
  struct Case {
    const char* name;
    std::vector<std::pair<Duration, std::string>> in;  // bytes at a time after the start
  };
  const std::string half = kPreface.substr(0, 10);
  const Case cases[] = {
      {"silent client", {}},
      {"half a preface", {{0s, half}}},
      {"preface without SETTINGS", {{0s, kPreface}}},
      {"preface dribbled until the deadline",
       {{3s, half}, {6s, kPreface.substr(10, 10)}, {10s - 1ns, kPreface.substr(20)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(options);
    for (const auto& [at, bytes] : c.in) {
      ASSERT_TRUE(RunUntil(kStart + at).ok());
      ASSERT_TRUE(Send(bytes).ok());
    }
    EXPECT_EQ(NextDeadlineNs(), Ns(10s)) << "the bytes moved the deadline";
    ASSERT_TRUE(RunUntil(kStart + 10s - 1ns).ok());
    ASSERT_TRUE(FireTimer().ok()) << "closed before the deadline";
    EXPECT_EQ(RunUntil(kStart + 1h),
              UnknownError("the connection set-up did not complete in time"));
    EXPECT_EQ(Ns(Since(now())), Ns(10s));
    EXPECT_EQ(Sent(), (Out{"SETTINGS MAX_FRAME_SIZE=16384"}));
    EXPECT_THAT(Unsent(), IsEmpty()) << "no GOAWAY, nothing else";
  }

  // A completed set-up lifts the deadline: keepalive is what is due next.
  Connect(options);
  EXPECT_EQ(NextDeadlineNs(), Ns(options.keepalive_time));
  EXPECT_TRUE(RunUntil(kStart + 1h).ok());
  ASSERT_TRUE(Send(Ping('1')).ok());
  EXPECT_EQ(Sent(), (Out{"PING ACK ping #1."}));
}

// --- Keepalive ---

TransportOptions KeepaliveOptions() {
  TransportOptions o;
  o.keepalive_time = 10s;
  o.keepalive_timeout = 5s;
  return o;
}

TEST_F(SessionTest, KeepalivePingUnansweredClosesWithoutGoaway) {
  Connect(KeepaliveOptions());  // the client's last frame, at 0
  EXPECT_EQ(NextDeadlineNs(), Ns(10s));
  Play({
      {10s - 1ns, "", {}},
      {10s, "", {"PING"}},  // eight zero bytes
      {15s, "", {}, "no frame arrived after the keepalive PING"},
  });
}

TEST_F(SessionTest, AnyFrameAnswersKeepalive) {
  struct Case {
    const char* name;
    std::string answer;  // sent 4 s after each keepalive PING
    Out answered;        // what the server says to it
  };
  const Case cases[] = {
      {"PING ACK", PingFrame({}, true), {}},
      {"WINDOW_UPDATE", test::WindowUpdateFrame(0, 1), {}},
      {"a PING of the client's own", Ping('c'), {"PING ACK ping #c."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(KeepaliveOptions());
    TimePoint last = kStart;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(RunUntil(last + 10s - 1ns).ok());
      ASSERT_TRUE(FireTimer().ok());
      EXPECT_EQ(Sent(), Out{});
      ASSERT_TRUE(RunUntil(last + 10s).ok());
      EXPECT_EQ(Sent(), (Out{"PING"})) << "round " << round;
      ASSERT_TRUE(RunFor(4s).ok());
      ASSERT_TRUE(Send(c.answer).ok());
      EXPECT_EQ(Sent(), c.answered);
      last = now();
    }
    // Past the timeout of the last PING: still open.
    ASSERT_TRUE(RunFor(9s).ok());
    EXPECT_EQ(Sent(), Out{});
  }
}

TEST_F(SessionTest, EveryFrameRestartsTheKeepaliveWait) {
  Connect(KeepaliveOptions());
  // A frame every 9 s, for more than three keepalive times: no PING is
  // due, though the timer, armed for 10 s after the frame before, fires.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(RunFor(9s).ok());
    ASSERT_TRUE(FireTimer().ok());
    ASSERT_TRUE(Send(test::WindowUpdateFrame(0, 1)).ok());
    EXPECT_EQ(NextDeadlineNs(), Ns(Since(now()) + 10s));
  }
  EXPECT_EQ(Sent(), Out{}) << "keepalive PING despite traffic";
  const Duration last = Since(now());
  ASSERT_TRUE(RunFor(10s - 1ns).ok());
  ASSERT_TRUE(FireTimer().ok());
  EXPECT_EQ(Sent(), Out{});
  ASSERT_TRUE(RunFor(1ns).ok());
  EXPECT_EQ(Sent(), (Out{"PING"}));
  EXPECT_EQ(NextDeadlineNs(), Ns(last + 15s));
}

// --- Client ping policy ---

TransportOptions PingOptions() {
  TransportOptions o;
  o.ping_policy.min_interval_without_calls = 10s;
  o.ping_policy.min_interval_with_calls = 10ms;
  o.ping_policy.max_strikes = 2;
  o.goaway_close_delay = 400ms;
  return o;
}

const std::string kEof = TrailersOnly(1, 200, 2, "EOF");

TEST_F(SessionTest, ThirdStrikeEndsTheConnectionAfterTheGoawayDelay) {
  Connect(PingOptions());
  Play({
      {0s, Headers(1, Head(), true), {kEof}},
      {0s, Headers(5, Head(), true), {TrailersOnly(5, 200, 2, "EOF")}},
      // The first PING follows response frames and is not judged; two
      // strikes are tolerated.
      {1s, Ping('1'), {"PING ACK ping #1."}},
      {2s, Ping('2'), {"PING ACK ping #2."}},
      {3s, Ping('3'), {"PING ACK ping #3."}},
      {4s, Ping('4'), {"PING ACK ping #4.", "GOAWAY 5 ENHANCE_YOUR_CALM too_many_pings"}},
      // Draining with no call to finish: nothing more is read.
      {4200ms, Ping('5'), {}},
      {4400ms, "", {}, "transport: GOAWAY too_many_pings"},
  });
}

TEST_F(SessionTest, PingAfterResponseClearsStrikes) {
  Connect(PingOptions());
  Play({
      {1s, Ping('1'), {"PING ACK ping #1."}},  // no PING before it
      {2s, Ping('2'), {"PING ACK ping #2."}},
      {3s, Ping('3'), {"PING ACK ping #3."}},  // two strikes
      {3s, Headers(1, Head(), true), {kEof}},
      {4s, Ping('4'), {"PING ACK ping #4."}},  // cleared, and not judged
      {5s, Ping('5'), {"PING ACK ping #5."}},
      {6s, Ping('6'), {"PING ACK ping #6."}},  // two strikes again
      {7s, SettingsFrame({}), {"SETTINGS ACK"}},
      {8s, Ping('7'), {"PING ACK ping #7.", "GOAWAY 1 ENHANCE_YOUR_CALM too_many_pings"}},
  });
}

TEST_F(SessionTest, PingIntervalWhileACallIsInProgress) {
  struct Case {
    const char* name;
    bool call_open;
    Duration gap;   // between the client's PINGs
    int goaway_at;  // the PING that draws the GOAWAY, 0 for none
  };
  const Case cases[] = {
      {"a call waits for its message: the shorter interval", true, 50ms, 0},
      {"no call", false, 50ms, 4},
      {"a call, and PINGs more often than even its interval", true, 5ms, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(PingOptions());
    if (c.call_open) {
      ASSERT_TRUE(Send(Headers(1, Head(), false)).ok());
    }
    for (char i = 1; i <= 6; ++i) {
      ASSERT_TRUE(RunFor(c.gap).ok());
      ASSERT_TRUE(Send(Ping(i)).ok());
      Out expected = {"PING ACK " + Escaped(std::string("ping #") + i + '.')};
      if (i == c.goaway_at) {
        expected.push_back(std::string("GOAWAY ") + (c.call_open ? "1" : "0") +
                           " ENHANCE_YOUR_CALM too_many_pings");
      } else if (c.goaway_at != 0 && i > c.goaway_at && !c.call_open) {
        expected.clear();  // draining with no call to finish: nothing more is read
      }
      EXPECT_EQ(Sent(), expected) << "PING " << static_cast<int>(i);
    }
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
