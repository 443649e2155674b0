// The session in memory: deadlines, and the budgets against abusive clients.
#include "rpc/http2/session_test_fixture.h"

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;

// --- Deadlines ---

TEST_F(SessionTest, DeadlinePassesWhileWaitingForTheMessage) {
  Connect();
  Play({
      {1s, Headers(1, AddFields(Head(), {{"grpc-timeout", "100m"}}), false), {}},
      {1100ms - 1ns, "", {}},
      {1100ms,
       "",
       {TrailersOnly(1, 200, 4, "context deadline exceeded"), Reset(1, test::kNoError)}},
      // The message comes too late to change anything.
      {1200ms, DataFrame(1, GrpcMessage("late"), true), {}},
  });
  EXPECT_THAT(handler_.calls, IsEmpty());
}

TEST_F(SessionTest, DeadlineFromGrpcTimeout) {
  Connect();
  ASSERT_TRUE(RunFor(1s).ok());
  const TimePoint arrived = now();
  // Answered before the deadline: nothing more comes at it.
  ASSERT_TRUE(Send(Headers(1, AddFields(Head(), {{"grpc-timeout", "2S"}}), false)).ok());
  ASSERT_TRUE(RunFor(1s).ok());
  ASSERT_TRUE(Send(DataFrame(1, GrpcMessage("ping"), true)).ok());
  EXPECT_EQ(Sent(), Success(1));
  ASSERT_TRUE(RunFor(10s).ok());
  EXPECT_EQ(Sent(), Out{});
  ASSERT_EQ(handler_.calls.size(), 1u);
  ASSERT_TRUE(handler_.calls[0].deadline.has_value());
  EXPECT_EQ(Ns(*handler_.calls[0].deadline - arrived), Ns(2s)) << "counted from the HEADERS";

  ASSERT_TRUE(Send(Request(3, Head(), "ping")).ok());
  ASSERT_EQ(handler_.calls.size(), 2u);
  EXPECT_FALSE(handler_.calls[1].deadline.has_value()) << "a deadline without grpc-timeout";
}

TEST_F(SessionTest, HugeTimeoutIsNoDeadlineInThePast) {
  // Hours past what a time point can hold stand for the longest duration.
  TransportOptions patient;
  patient.min_request_bytes_per_second = 0;  // the message comes an hour late
  Connect(patient);
  uint32_t stream = 1;
  for (const char* timeout : {"2562047H", "99999999H"}) {
    SCOPED_TRACE(timeout);
    ASSERT_TRUE(Send(Headers(stream, AddFields(Head(), {{"grpc-timeout", timeout}}), false)).ok());
    ASSERT_TRUE(RunFor(1h).ok());  // the call waits for its message meanwhile
    EXPECT_EQ(Sent(), Out{});
    ASSERT_TRUE(Send(DataFrame(stream, GrpcMessage("ping"), true)).ok());
    EXPECT_EQ(Sent(), Success(stream));
    ASSERT_EQ(handler_.calls.size(), 1u);
    if (const auto deadline = handler_.calls[0].deadline) {
      EXPECT_GT(*deadline, now() + std::chrono::hours(24 * 365));
    }
    handler_.calls.clear();
    stream += 2;
  }
}

TEST_F(SessionTest, ClientResetBeforeTheMessage) {
  struct Case {
    const char* name;
    HeaderFields fields;
  };
  const Case cases[] = {
      {"no deadline", Head()},
      {"a deadline that passes after the reset", AddFields(Head(), {{"grpc-timeout", "100m"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_TRUE(Send(Headers(1, c.fields, false) + test::RstStreamFrame(1, test::kCancel)).ok());
    ASSERT_TRUE(RunFor(200ms).ok());
    EXPECT_EQ(Sent(), Out{}) << "frames after the reset";
    EXPECT_THAT(handler_.calls, IsEmpty());
    ASSERT_TRUE(Send(Request(3, Head(), "ping")).ok());
    EXPECT_EQ(Sent(), Success(3));
  }
}

// --- Budgets against abusive clients ---

// The limit refuses the stream past it before any work, and is not announced.
TEST_F(SessionTest, StreamsPastTheCallLimitsAreRefused) {
  TransportOptions options;
  options.max_open_calls = 3;
  EXPECT_EQ(Connect(options), (Out{"SETTINGS MAX_FRAME_SIZE=16384", "SETTINGS ACK"}));
  std::string opens;
  for (uint32_t stream : {1u, 3u, 5u, 7u}) opens += Headers(stream, Head(), false);
  ASSERT_TRUE(Send(opens).ok());
  EXPECT_EQ(Sent(), (Out{Reset(7, test::kRefusedStream)}));
  EXPECT_THAT(handler_.calls, IsEmpty());

  // An answered call makes room again.
  ASSERT_TRUE(Send(DataFrame(1, GrpcMessage("ping"), true)).ok());
  EXPECT_EQ(Sent(), Success(1));
  ASSERT_TRUE(Send(Request(9, Head(), "ping")).ok());
  EXPECT_EQ(Sent(), Success(9));
}

// A call that has not run must bring its head and message at the minimum
// rate on average once past the grace: one that announces a large message
// and trickles it is reset, one that keeps up is not, and a call the
// handler ran is never looked at again.
TEST_F(SessionTest, CallsThatArriveTooSlowlyAreResetAfterTheGrace) {
  TransportOptions options;
  options.min_request_bytes_per_second = 1000;
  options.min_request_rate_grace = 5s;
  Connect(options);
  const std::string announced = GrpcMessage(std::string(100000, 'x'));
  // Stream 1 trickles; stream 3 sends 12 KB at once, enough for 12 s; stream 5 is answered.
  std::string in = Headers(1, Head(), false) + DataFrame(1, announced.substr(0, 6), false);
  in += Headers(3, Head(), false) + DataFrame(3, announced.substr(0, 12000), false);
  in += Request(5, Head(), "ping");  // in order: the blocks share the HPACK state
  ASSERT_TRUE(Send(in).ok());
  EXPECT_EQ(Sent(), Success(5));
  ASSERT_TRUE(RunFor(4900ms).ok());
  EXPECT_EQ(Sent(), Out{}) << "reset within the grace";
  ASSERT_TRUE(RunFor(100ms).ok());
  EXPECT_EQ(Sent(), (Out{Reset(1, test::kCancel)}));
  // Checked about once a second from then on: stream 3 falls behind past 12 s.
  ASSERT_TRUE(RunFor(6s).ok());
  EXPECT_EQ(Sent(), Out{});
  ASSERT_TRUE(RunFor(2s).ok());
  EXPECT_EQ(Sent(), (Out{Reset(3, test::kCancel)}));
  EXPECT_EQ(handler_.calls.size(), 1u);
  // Nothing left to watch: no more timer for it.
  ASSERT_TRUE(RunFor(1s).ok());
  EXPECT_GT(session_->NextDeadline(), now() + 1h);
}

TEST_F(SessionTest, PastTheRequestByteBudgetTheOldestCallGoesOnAndAYoungerOneIsRefused) {
  TransportOptions options;
  options.max_buffered_request_bytes = 8192;
  options.dynamic_window = false;
  Connect(options);
  const std::string message = GrpcMessage(std::string(20000, 'b'));
  // One statement per header block: the encoder's table changes with each.
  std::string opens = Headers(1, Head(), false);
  opens += Headers(3, Head(), false);
  ASSERT_TRUE(Send(opens).ok());
  // The younger call alone goes past the budget: refused, not a byte handled.
  ASSERT_TRUE(Send(DataFrame(3, std::string_view(message).substr(0, 10000), false)).ok());
  EXPECT_EQ(Sent(), (Out{Reset(3, test::kRefusedStream)}));

  // The oldest one is never held back, even by a message larger than the budget.
  ASSERT_TRUE(Send(DataFrames(1, message, true)).ok());
  EXPECT_EQ(Sent(), Success(1));
  ASSERT_EQ(handler_.calls.size(), 1u);
  EXPECT_EQ(handler_.calls[0].request.size(), 20000u);
}

TEST_F(SessionTest, MessageOfTheLargestSizeAllowedGrowsTheWindowsUpToTheMaximum) {
  TransportOptions options;
  options.window.max_window = 1 << 20;
  Connect(options);
  const std::string message = GrpcMessage(std::string(options.max_receive_message_bytes, 'u'));

  // The windows as a client that obeys them sees them; the client reads
  // only when they hold it back, and each read is a millisecond later.
  int64_t connection = 65535, stream = 65535, initial = 65535;
  int64_t largest_connection = connection, largest_initial = initial;
  ASSERT_TRUE(Send(Headers(1, Head(), false)).ok());
  std::size_t sent = 0;
  while (sent < message.size()) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(
        {16384, static_cast<int64_t>(message.size() - sent), connection, stream}));
    if (n > 0) {
      ASSERT_TRUE(
          Send(DataFrame(1, std::string_view(message).substr(sent, n), sent + n == message.size()))
              .ok());
      sent += n;
      connection -= static_cast<int64_t>(n);
      stream -= static_cast<int64_t>(n);
      continue;
    }
    ASSERT_TRUE(RunFor(1ms).ok());
    std::string replies;
    const std::vector<Frame> frames = SentFrames(/*window_pings=*/true);
    ASSERT_FALSE(frames.empty()) << "no window after " << sent << " bytes";
    for (const Frame& f : frames) {
      if (f.type == test::kWindowUpdate && f.stream_id == 0) {
        connection += f.WindowIncrement();
        largest_connection = std::max(largest_connection, connection);
      } else if (f.type == test::kWindowUpdate) {
        stream += f.WindowIncrement();
      } else if (f.type == test::kSettings && !f.ack()) {
        for (const auto& [id, value] : f.Settings()) {
          if (id != test::kSettingsInitialWindowSize) continue;
          stream += int64_t{value} - initial;
          initial = value;
          largest_initial = std::max(largest_initial, initial);
        }
        replies += SettingsFrame({}, true);
      } else if (f.type == test::kPing && !f.ack()) {
        replies += PingFrame(f.PingData(), true);
      }
    }
    ASSERT_TRUE(Send(replies).ok());
  }
  const Out answer_frames = Sent();
  ASSERT_GE(answer_frames.size(), 3u);
  EXPECT_EQ(Out(answer_frames.end() - 3, answer_frames.end()), Success(1));
  ASSERT_EQ(handler_.calls.size(), 1u);
  EXPECT_EQ(handler_.calls[0].request.size(), options.max_receive_message_bytes);

  EXPECT_GT(largest_initial, 65535) << "no SETTINGS grew the stream window";
  EXPECT_GT(largest_connection, 65535) << "no WINDOW_UPDATE grew the connection window";
  EXPECT_LE(largest_initial, int64_t{options.window.max_window});
  EXPECT_LE(largest_connection, int64_t{options.window.max_window});
}

// A budget that ends the connection: traffic up to it is served as usual,
// one step past it draws GOAWAY ENHANCE_YOUR_CALM with its reason. A call
// in flight on stream 1 finishes during the GOAWAY delay, unless the breach
// stops the reading; the session ends once the delay has run.
struct GoawayBudgetCase {
  const char* name;
  void (*configure)(TransportOptions&);
  std::function<std::string(SessionTest&)> within;  // up to the budget
  Out within_out;
  std::function<std::string(SessionTest&)> past;  // one step over it
  Out past_out;
  std::string_view debug;  // of the GOAWAY
  bool stops_reading;      // what the client sends later is dropped
};

HeaderFields MalformedHead() { return AddFields(Head(), {{"X-Upper-Case", "v"}}); }

std::string Priority(uint32_t stream) {
  return test::RawFrame(test::kPriority, 0, stream, std::string("\0\0\0\0\x10", 5));
}

TEST_F(SessionTest, GoawayBudgets) {
  const std::string empty = DataFrame(3, "", false);
  const GoawayBudgetCase cases[] = {
      {"requests that each draw a stream reset",
       [](TransportOptions& o) {
         o.reset_budget_burst = 3;
         o.reset_budget_per_second = 0;
       },
       [](SessionTest& t) {
         std::string out;  // in order: the encoder's table changes with each block
         for (uint32_t stream : {3u, 5u, 7u}) out += t.Headers(stream, MalformedHead(), true);
         return out;
       },
       {Reset(3, test::kProtocolError), Reset(5, test::kProtocolError),
        Reset(7, test::kProtocolError)},
       [](SessionTest& t) { return t.Headers(9, MalformedHead(), true); },
       {Reset(9, test::kProtocolError), "GOAWAY 9 ENHANCE_YOUR_CALM too_many_resets"},
       "too_many_resets",
       false},
      {"empty DATA frames in a row",
       [](TransportOptions& o) { o.max_consecutive_empty_frames = 3; },
       [empty](SessionTest& t) {
         // A frame with a byte of the message ends a run.
         return t.Headers(3, Head(), false) + empty + empty + empty +
                DataFrame(3, std::string(1, '\0'), false) + empty + empty + empty;
       },
       {},
       [](SessionTest&) { return DataFrame(3, "", false); },
       {"GOAWAY 3 ENHANCE_YOUR_CALM too_many_empty_frames"},
       "too_many_empty_frames",
       false},
      {"PRIORITY frames",
       [](TransportOptions& o) {
         o.priority_budget_burst = 3;
         o.priority_budget_per_second = 0;
       },
       [](SessionTest&) { return Priority(3) + Priority(5) + Priority(1); },
       {},
       [](SessionTest&) { return Priority(7); },
       {"GOAWAY 1 ENHANCE_YOUR_CALM too_many_priority_frames"},
       "too_many_priority_frames",
       true},
      {"SETTINGS frames, the one of the set-up among them",
       [](TransportOptions& o) {
         o.settings_budget_burst = 3;
         o.settings_budget_per_second = 0;
       },
       [](SessionTest&) { return SettingsFrame({}) + SettingsFrame({}); },
       {"SETTINGS ACK", "SETTINGS ACK"},
       [](SessionTest&) { return SettingsFrame({}); },
       {"SETTINGS ACK", "GOAWAY 1 ENHANCE_YOUR_CALM too_many_settings"},
       "too_many_settings",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.goaway_close_delay = 200ms;
    c.configure(options);
    Connect(options);
    ASSERT_TRUE(Send(Headers(1, Head(), false)).ok());

    ASSERT_TRUE(Send(c.within(*this)).ok());
    EXPECT_EQ(Sent(), c.within_out);
    ASSERT_TRUE(Send(c.past(*this)).ok());
    EXPECT_EQ(Sent(), c.past_out);
    const Status why(Code::kResourceExhausted, "transport: GOAWAY " + std::string(c.debug));
    EXPECT_EQ(session_->failure(), why);

    ASSERT_TRUE(RunFor(100ms).ok());
    ASSERT_TRUE(Send(DataFrame(1, GrpcMessage("ping"), true)).ok());
    EXPECT_EQ(Sent(), c.stops_reading ? Out{} : Success(1));
    EXPECT_FALSE(session_->Ended()) << "ended before the GOAWAY delay";
    ASSERT_TRUE(RunFor(100ms - 1ns).ok());
    EXPECT_EQ(RunFor(1ns), why) << "the connection ends for its reason";
  }
}

// nghttp2 keeps some budgets itself; they follow the options.
TEST_F(SessionTest, BudgetsNghttp2KeepsFollowTheOptions) {
  struct Case {
    const char* name;
    void (*configure)(TransportOptions&);
    std::function<std::string(SessionTest&)> past;  // what takes the client past the budget
    std::string goaway;                             // all that is sent
  };
  const Case cases[] = {
      {"resets from the client",
       [](TransportOptions& o) {
         o.client_reset_budget_burst = 2;
         o.client_reset_budget_per_second = 0;
       },
       [](SessionTest& t) {
         std::string bytes;
         for (uint32_t stream : {1, 3, 5}) {
           bytes += t.Headers(stream, Head(), false) + test::RstStreamFrame(stream, 8);
         }
         return bytes;
       },
       "GOAWAY 5 INTERNAL_ERROR"},
      {"entries in one SETTINGS frame", [](TransportOptions& o) { o.max_settings_entries = 2; },
       [](SessionTest&) {
         return SettingsFrame({{1, 4096}, {3, 100}, {4, 65535}});
       },
       "GOAWAY 0 ENHANCE_YOUR_CALM SETTINGS: too many setting entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    c.configure(options);
    Connect(options);
    (void)Send(c.past(*this));
    EXPECT_EQ(Sent(), Out{c.goaway});
    EXPECT_TRUE(session_->Ended());
    EXPECT_THAT(session_->failure().message(), StartsWith("transport: GOAWAY"));
  }
}

TEST_F(SessionTest, BadStreamIdsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint32_t> streams;  // calls in order; the last is the bad one
    uint32_t last_stream;           // in the GOAWAY
    std::string_view why;           // the session's failure
  };
  const Case cases[] = {
      {"even stream id", {2}, 0, "transport: GOAWAY PROTOCOL_ERROR"},
      {"an id the client skipped",
       {3, 1},
       3,
       "transport: HEADERS on a stream id the client skipped"},
      {"an id the client skipped, after more streams",
       {1, 7, 9, 5},
       9,
       "transport: HEADERS on a stream id the client skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    for (std::size_t i = 0; i + 1 < c.streams.size(); ++i) {
      ASSERT_TRUE(Send(Request(c.streams[i], Head(), "ping")).ok());
      EXPECT_EQ(Sent(), Success(c.streams[i]));
    }
    ASSERT_TRUE(Send(Headers(c.streams.back(), Head(), true)).ok());
    // nghttp2 says why for the ids it refuses itself.
    EXPECT_THAT(Sent(), ElementsAre(StartsWith("GOAWAY " + std::to_string(c.last_stream) +
                                               " PROTOCOL_ERROR")));
    EXPECT_TRUE(session_->Ended()) << "the connection stays open";
    EXPECT_THAT(session_->failure().message(), StartsWith(c.why));
  }
}

// Finished calls are kept for the next streams, but a client cannot make a
// connection hold more with them: each keeps only small buffers, few are
// kept, and a quiet connection gives them all back.
TEST_F(SessionTest, FinishedCallsKeepLittleAndNotForLong) {
  Connect();
  const HeaderFields head = AddFields(Head(), {{"x-large", std::string(8000, 'h')}});
  const std::string message(10000, 'm');
  handler_.answer = std::string(4000, 'a');
  uint32_t stream = 1;
  // Many calls open at once, all with large header fields and messages.
  auto round = [&] {
    std::vector<uint32_t> streams;
    ASSERT_TRUE(Send(test::WindowUpdateFrame(0, 40 * 4096)).ok());
    for (int i = 0; i < 40; ++i, stream += 2) {
      ASSERT_TRUE(Send(Headers(stream, head, false)).ok());
      streams.push_back(stream);
    }
    for (uint32_t s : streams) ASSERT_TRUE(Send(DataFrame(s, GrpcMessage(message), true)).ok());
    (void)Sent();
  };
  round();
  ASSERT_TRUE(RunFor(3s).ok());
  const std::size_t quiet = session_->account().held();
  for (int i = 0; i < 3; ++i) {
    round();
    EXPECT_LE(session_->account().held(),
              quiet + TransportOptions().spare_calls_per_connection * 2048)
        << "finished calls kept what they held, round " << i;
  }
  ASSERT_TRUE(RunFor(3s).ok());
  EXPECT_EQ(session_->account().held(), quiet) << "a quiet connection keeps spare calls";
  EXPECT_EQ(handler_.calls.size(), 4u * 40) << "calls that were not answered";
}

// A client may send its trailers after we answered and reset: not an error.
TEST_F(SessionTest, HeadersOnAFinishedStreamAreIgnored) {
  Connect();
  ASSERT_TRUE(Send(Headers(1, AddFields(Head(), {{"grpc-timeout", "1m"}}), false)).ok());
  ASSERT_TRUE(RunFor(1ms).ok());
  EXPECT_EQ(Sent(),
            (Out{TrailersOnly(1, 200, 4, "context deadline exceeded"), Reset(1, test::kNoError)}));
  std::string bytes = Headers(1, {{"x-trailer", "t"}}, true);
  bytes += Request(3, Head(), "ping");
  ASSERT_TRUE(Send(bytes).ok());
  EXPECT_EQ(Sent(), Success(3));
  EXPECT_FALSE(session_->Ended());
}

}  // namespace
}  // namespace kelm::rpc::http2
