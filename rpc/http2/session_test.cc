// The server's HTTP/2 session driven in memory: frames built here go in at a
// time of a fake clock, the frames it answers with come out, described one
// line each. No socket, no thread, no sleeping: the clock moves only when a
// test moves it, and the timer fires at each NextDeadline() on the way, as
// the connection's timer would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/http2/session.h"
#include "test/support/h2_frames.h"

namespace kelm {
// Failures read as text.
void PrintTo(const Status& s, std::ostream* os) {
  *os << "code " << static_cast<int>(s.code()) << " \"" << s.message() << "\"";
}
}  // namespace kelm

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;
using test::DataFrame;
using test::Frame;
using test::GrpcMessage;
using test::HeaderFields;
using test::PingFrame;
using test::SettingsFrame;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using TimePoint = Session::TimePoint;
using Duration = std::chrono::nanoseconds;
using Out = std::vector<std::string>;

// Some hours into the clock's life, so that the longest grpc-timeouts run
// past what a time point holds.
constexpr TimePoint kStart = TimePoint() + std::chrono::hours(10);

const std::string kPreface(test::kClientPreface);
// Exactly what the server sends first: SETTINGS with MAX_FRAME_SIZE 16384.
const std::string kServerSettings =
    test::FrameHeader(6, test::kSettings, 0, 0) + std::string("\0\5\0\0\x40\0", 6);

// --- The server's side of calls ---

// The one stand-in for the server's dispatch: it serves test.Echo/Say,
// records each call and answers with `answer`, framed here, or fails with
// `result`; each of `trailers` is attached first, in turn.
class FakeHandler : public CallHandler {
 public:
  struct Seen {
    std::string service, method;
    Metadata metadata;
    std::optional<CallContext::TimePoint> deadline;
    std::string request;
  };

  ResolvedMethod Resolve(std::string_view service, std::string_view method) const override {
    if (service != "test.Echo") return {};
    return {this, method == "Say" ? this : nullptr};
  }
  Status Invoke(const Admitted& call, CallContext& ctx, std::string_view request,
                std::string* response) override {
    calls.push_back(Seen{call.service, call.method,
                         ctx.incoming_metadata() ? *ctx.incoming_metadata() : Metadata(),
                         ctx.deadline(), std::string(request)});
    for (const Metadata& md : trailers) EXPECT_TRUE(ctx.SetTrailer(md).ok());
    if (!result.ok()) return result;
    *response = GrpcMessage(answer);
    return Status::Ok();
  }

  std::string answer = "pong";
  Status result;
  std::vector<Metadata> trailers;
  std::vector<Seen> calls;
};

// --- Requests ---

HeaderFields Head(std::string path = "/test.Echo/Say") {
  return {{":method", "POST"},         {":scheme", "http"}, {":path", std::move(path)},
          {":authority", "localhost"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
}

// Replaces the first field of that name, or appends one.
HeaderFields Set(HeaderFields f, const std::string& name, std::string value) {
  for (auto& [n, v] : f) {
    if (n == name) {
      v = std::move(value);
      return f;
    }
  }
  f.emplace_back(name, std::move(value));
  return f;
}

HeaderFields Drop(HeaderFields f, const std::string& name) {
  std::erase_if(f, [&](const auto& field) { return field.first == name; });
  return f;
}

HeaderFields Add(HeaderFields f, const HeaderFields& extra) {
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// Head() with one more pseudo-header among its own, before any regular field.
HeaderFields WithPseudo(std::pair<std::string, std::string> field) {
  HeaderFields f = Head();
  f.insert(f.begin() + 4, std::move(field));
  return f;
}

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// DATA frames of at most 16 KiB carrying `bytes`, the last one ending the stream if asked.
std::string DataFrames(uint32_t stream, std::string_view bytes, bool end_stream) {
  std::string out;
  do {
    const std::string_view part = bytes.substr(0, 16384);
    bytes.remove_prefix(part.size());
    out += DataFrame(stream, part, end_stream && bytes.empty());
  } while (!bytes.empty());
  return out;
}

// A PING whose payload reads as text in a frame's description.
std::string Ping(char n, bool ack = false) {
  return PingFrame({'p', 'i', 'n', 'g', ' ', '#', static_cast<uint8_t>(n), '.'}, ack);
}

// --- Frames out, one line each ---

std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

std::string ErrorName(uint32_t code) {
  static constexpr std::array<const char*, 14> kNames = {"NO_ERROR",
                                                         "PROTOCOL_ERROR",
                                                         "INTERNAL_ERROR",
                                                         "FLOW_CONTROL_ERROR",
                                                         "SETTINGS_TIMEOUT",
                                                         "STREAM_CLOSED",
                                                         "FRAME_SIZE_ERROR",
                                                         "REFUSED_STREAM",
                                                         "CANCEL",
                                                         "COMPRESSION_ERROR",
                                                         "CONNECT_ERROR",
                                                         "ENHANCE_YOUR_CALM",
                                                         "INADEQUATE_SECURITY",
                                                         "HTTP_1_1_REQUIRED"};
  return code < kNames.size() ? kNames[code] : "error " + std::to_string(code);
}

std::string SettingName(uint16_t id) {
  static constexpr std::array<const char*, 7> kNames = {"",
                                                        "HEADER_TABLE_SIZE",
                                                        "ENABLE_PUSH",
                                                        "MAX_CONCURRENT_STREAMS",
                                                        "INITIAL_WINDOW_SIZE",
                                                        "MAX_FRAME_SIZE",
                                                        "MAX_HEADER_LIST_SIZE"};
  return id > 0 && id < kNames.size() ? kNames[id] : "setting " + std::to_string(id);
}

// "HEADERS 1 END_STREAM {:status: 200, ...}", "RST_STREAM 7 REFUSED_STREAM",
// "GOAWAY 5 ENHANCE_YOUR_CALM too_many_pings" and so on.
std::string Describe(const Frame& f) {
  const std::string stream = " " + std::to_string(f.stream_id);
  const std::string end = f.end_stream() ? " END_STREAM" : "";
  switch (f.type) {
    case test::kSettings: {
      if (f.ack()) return "SETTINGS ACK";
      std::string out = "SETTINGS";
      for (const auto& [id, value] : f.Settings()) {
        out += " " + SettingName(id) + "=" + std::to_string(value);
      }
      return out;
    }
    case test::kPing: {
      std::string out = f.ack() ? "PING ACK" : "PING";
      if (f.payload != std::string(8, '\0')) out += " " + Escaped(f.payload);
      return out;
    }
    case test::kHeaders:
    case test::kContinuation: {
      std::string out = (f.type == test::kHeaders ? "HEADERS" : "CONTINUATION") + stream + end;
      if (!f.end_headers()) return out + " (the block goes on)";
      out += " {";
      for (std::size_t i = 0; i < f.fields.size(); ++i) {
        const auto& [name, value] = f.fields[i];
        out += (i == 0 ? "" : ", ") + name + ": " + (value.empty() ? "\"\"" : Escaped(value));
      }
      return out + "}";
    }
    case test::kData:
      return "DATA" + stream + end + " " +
             (f.Data().size() <= 64 ? Escaped(f.Data())
                                    : "(" + std::to_string(f.Data().size()) + " bytes)");
    case test::kRstStream:
      return "RST_STREAM" + stream + " " + ErrorName(f.ErrorCode());
    case test::kGoaway: {
      std::string out =
          "GOAWAY " + std::to_string(f.GoawayLastStream()) + " " + ErrorName(f.ErrorCode());
      if (!f.GoawayDebug().empty()) out += " " + Escaped(f.GoawayDebug());
      return out;
    }
    case test::kWindowUpdate:
      return "WINDOW_UPDATE" + stream + " +" + std::to_string(f.WindowIncrement());
    default:
      return "frame type " + std::to_string(f.type) + stream;
  }
}

// The answers, as Describe() puts them.
std::string Block(uint32_t stream, bool end_stream, const HeaderFields& fields) {
  Frame f;
  f.type = test::kHeaders;
  f.flags = test::kFlagEndHeaders | (end_stream ? test::kFlagEndStream : 0);
  f.stream_id = stream;
  f.fields = fields;
  return Describe(f);
}

std::string TrailersOnly(uint32_t stream, int http_status, int code, std::string_view message,
                         std::string_view content_type = "application/grpc") {
  return Block(stream, true,
               {{":status", std::to_string(http_status)},
                {"content-type", std::string(content_type)},
                {"grpc-status", std::to_string(code)},
                {"grpc-message", std::string(message)}});
}

// A success answer: head, the message in one DATA frame, trailers.
Out Success(uint32_t stream, std::string_view message = "pong",
            std::string_view content_type = "application/grpc",
            const HeaderFields& trailer_metadata = {}) {
  Frame data;
  data.type = test::kData;
  data.stream_id = stream;
  data.payload = GrpcMessage(message);
  return {Block(stream, false, {{":status", "200"}, {"content-type", std::string(content_type)}}),
          Describe(data),
          Block(stream, true, Add({{"grpc-status", "0"}, {"grpc-message", ""}}, trailer_metadata))};
}

std::string Reset(uint32_t stream, uint32_t code) {
  return "RST_STREAM " + std::to_string(stream) + " " + ErrorName(code);
}

Out Concat(Out a, const Out& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Durations as numbers, which read well in a failure.
int64_t Ns(Duration d) { return d.count(); }

// A row of a timeline: at `at` after kStart the timer has run (and fires
// once more, as a stale timer may) and `in` arrives; `out` is what the
// server sent since the row before. With `closes`, the session fails with
// that reason exactly at `at`, not before.
struct Step {
  Duration at;
  std::string in;
  Out out;
  std::string closes = {};
};

// --- The fixture: one client's connection, in memory ---

class SessionTest : public ::testing::Test {
 public:
  // A fresh connection: a session started at kStart with `options` and a
  // fresh handler; the SETTINGS it sends first is there for Sent().
  void Start(const TransportOptions& options = {}) {
    session_.reset();
    options_ = options;
    handler_ = FakeHandler();
    encoder_ = test::HpackEncoder();
    reader_ = test::FrameReader();
    sent_.clear();
    now_ = kStart;
    timer_at_ = TimePoint::max();
    session_ = std::make_unique<Session>(options_, handler_, budget_);
    ASSERT_TRUE(session_->Start(now_).ok());
    Flush();
    Arm();
  }

  // Start(), then the client's set-up at kStart: preface, SETTINGS and the
  // ACK of ours. Returns what the server sent.
  Out Connect(const TransportOptions& options = {}) {
    Start(options);
    EXPECT_TRUE(Send(kPreface + SettingsFrame({}) + SettingsFrame({}, true)).ok());
    return Sent();
  }

  // Bytes that arrive now, fed as the connection feeds them: in slices
  // until all are taken, then whatever the session queued is sent. The
  // first failure stops it, and then nothing is sent.
  Status Send(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    while (size > 0) {
      std::size_t n = 0;
      if (Status s = session_->Receive(data, size, now_, &n); !s.ok()) return s;
      if (n == 0) {
        ADD_FAILURE() << "Receive took nothing of " << size << " bytes";
        return InternalError("stuck");
      }
      data += n;
      size -= n;
    }
    Flush();
    Arm();
    return Status::Ok();
  }

  // Moves the clock to `t`. On the way the timer fires as the connection's
  // does: armed for NextDeadline() after every input and firing, and never
  // put off by a later due time (it fires, finds nothing due, and is armed
  // again). What a firing queues is sent. Stops at the first failure, with
  // the clock at the moment it happened.
  Status RunUntil(TimePoint t) {
    for (int fired = 0; fired < 100000; ++fired) {
      if (timer_at_ > t) {
        now_ = std::max(now_, t);
        return Status::Ok();
      }
      now_ = std::max(now_, timer_at_);
      timer_at_ = TimePoint::max();
      if (Status s = session_->OnTimer(now_); !s.ok()) return s;
      Flush();
      Arm();
    }
    ADD_FAILURE() << "the timer keeps firing at " << Since(now_).count() << " ns";
    return InternalError("timer loop");
  }
  Status RunFor(Duration d) { return RunUntil(now_ + d); }
  // The timer fires now, whatever is due: a timer armed for a due time
  // that has since moved later does. Only what is due may happen.
  Status FireTimer() {
    if (Status s = session_->OnTimer(now_); !s.ok()) return s;
    Flush();
    Arm();
    return Status::Ok();
  }

  // What the server sent since the last look, described. The PING that
  // measures the window, which any DATA may draw, is left out unless asked
  // for: only the window test looks at it.
  Out Sent() {
    Out out;
    for (const Frame& f : SentFrames()) out.push_back(Describe(f));
    return out;
  }
  std::vector<Frame> SentFrames(bool window_pings = false) {
    std::vector<Frame> out = std::exchange(sent_, {});
    if (!window_pings) std::erase_if(out, IsWindowPing);
    return out;
  }

  // After a failure the connection closes without flushing: what a flush
  // would still send.
  Out Unsent() {
    Flush();
    return Sent();
  }

  // A request head from this connection's encoder, in HEADERS and as many
  // CONTINUATION frames as it needs. Encoded when called: the frames must
  // reach the session in the order they were built.
  std::string Headers(uint32_t stream, const HeaderFields& fields, bool end_stream,
                      std::size_t max_fragment = 16384) {
    const std::string block = encoder_.Encode(fields);
    std::string out =
        test::HeadersFrameFromBlock(stream, std::string_view(block).substr(0, max_fragment),
                                    end_stream, block.size() <= max_fragment);
    for (std::size_t at = max_fragment; at < block.size(); at += max_fragment) {
      out += test::ContinuationFrame(stream, std::string_view(block).substr(at, max_fragment),
                                     at + max_fragment >= block.size());
    }
    return out;
  }
  // A whole call: head, then the message, ending the stream.
  std::string Request(uint32_t stream, const HeaderFields& fields, std::string_view message) {
    return Headers(stream, fields, false) + DataFrame(stream, GrpcMessage(message), true);
  }

  static Duration Since(TimePoint t) { return t - kStart; }
  TimePoint now() const { return now_; }
  // When the session asks for its timer, on the test's clock.
  int64_t NextDeadlineNs() const { return Since(session_->NextDeadline()).count(); }

  // Plays a timeline from where the clock stands.
  void Play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(testing::Message() << "at " << step.at.count() << " ns");
      const TimePoint t = kStart + step.at;
      if (!step.closes.empty()) {
        Status early = RunUntil(t - 1ns);
        if (early.ok()) early = FireTimer();
        ASSERT_TRUE(early.ok()) << "closed at " << Since(now()).count()
                                << " ns: " << early.message();
        EXPECT_EQ(RunUntil(t).message(), step.closes);
        EXPECT_EQ(Ns(Since(now())), Ns(step.at)) << "closed at another time";
        EXPECT_EQ(Sent(), step.out);
        EXPECT_THAT(Unsent(), IsEmpty()) << "frames queued by the failure";
        return;
      }
      Status ran = RunUntil(t);
      if (ran.ok()) ran = FireTimer();
      ASSERT_TRUE(ran.ok()) << ran.message();
      if (!step.in.empty()) {
        const Status sent = Send(step.in);
        ASSERT_TRUE(sent.ok()) << sent.message();
      }
      EXPECT_EQ(Sent(), step.out);
    }
  }

 protected:
  TransportOptions options_;  // the session keeps a reference
  FakeHandler handler_;
  MemoryBudget budget_{std::size_t{1} << 30};
  std::unique_ptr<Session> session_;

 private:
  void Flush() {
    std::string out;
    EXPECT_TRUE(session_->FlushTo(&out, std::numeric_limits<std::size_t>::max()).ok());
    session_->ReleaseClosedCalls();
    reader_.Append(out);
    while (auto f = reader_.Next()) sent_.push_back(std::move(*f));
    EXPECT_FALSE(reader_.hpack_failed());
  }
  void Arm() { timer_at_ = std::min(timer_at_, session_->NextDeadline()); }
  static bool IsWindowPing(const Frame& f) {
    return f.type == test::kPing && !f.ack() && f.PingData() == BdpEstimator::kPingPayload;
  }

  TimePoint now_ = kStart;
  TimePoint timer_at_ = TimePoint::max();
  test::HpackEncoder encoder_;
  test::FrameReader reader_;
  std::vector<Frame> sent_;
};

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
  o.min_ping_interval_without_calls = 10s;
  o.min_ping_interval_with_calls = 10ms;
  o.max_ping_strikes = 2;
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
      {4400ms, "", {}, "closing after GOAWAY"},
  });
  EXPECT_EQ(session_->failure().message(), "transport: GOAWAY too_many_pings");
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

// --- Deadlines ---

TEST_F(SessionTest, DeadlinePassesWhileWaitingForTheMessage) {
  Connect();
  Play({
      {1s, Headers(1, Add(Head(), {{"grpc-timeout", "100m"}}), false), {}},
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
  ASSERT_TRUE(Send(Headers(1, Add(Head(), {{"grpc-timeout", "2S"}}), false)).ok());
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
  Connect();
  uint32_t stream = 1;
  for (const char* timeout : {"2562047H", "99999999H"}) {
    SCOPED_TRACE(timeout);
    ASSERT_TRUE(Send(Headers(stream, Add(Head(), {{"grpc-timeout", timeout}}), false)).ok());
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
      {"a deadline that passes after the reset", Add(Head(), {{"grpc-timeout", "100m"}})},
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

// Either limit refuses the stream past it before any work; neither is announced.
TEST_F(SessionTest, StreamsPastTheCallLimitsAreRefused) {
  TransportOptions unanswered;
  unanswered.max_unanswered_calls = 3;
  TransportOptions streams;
  streams.max_concurrent_streams = 3;
  for (const TransportOptions& options : {unanswered, streams}) {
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
  options.max_window = 1 << 20;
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
  EXPECT_LE(largest_initial, int64_t{options.max_window});
  EXPECT_LE(largest_connection, int64_t{options.max_window});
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

HeaderFields MalformedHead() { return Add(Head(), {{"X-Upper-Case", "v"}}); }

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
    EXPECT_EQ(session_->failure(),
              Status(Code::kResourceExhausted, "transport: GOAWAY " + std::string(c.debug)));

    ASSERT_TRUE(RunFor(100ms).ok());
    ASSERT_TRUE(Send(DataFrame(1, GrpcMessage("ping"), true)).ok());
    EXPECT_EQ(Sent(), c.stops_reading ? Out{} : Success(1));
    EXPECT_FALSE(session_->Ended()) << "ended before the GOAWAY delay";
    ASSERT_TRUE(RunFor(100ms - 1ns).ok());
    EXPECT_EQ(RunFor(1ns), UnknownError("closing after GOAWAY"));
  }
}

TEST_F(SessionTest, BadStreamIdsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint32_t> streams;  // calls in order; the last is the bad one
    uint32_t last_stream;           // in the GOAWAY
  };
  const Case cases[] = {
      {"even stream id", {2}, 0},
      {"an id the client skipped", {3, 1}, 3},
      {"an id the client skipped, after more streams", {1, 7, 9, 5}, 9},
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
  }
}

// A client may send its trailers after we answered and reset: not an error.
TEST_F(SessionTest, HeadersOnAFinishedStreamAreIgnored) {
  Connect();
  ASSERT_TRUE(Send(Headers(1, Add(Head(), {{"grpc-timeout", "1m"}}), false)).ok());
  ASSERT_TRUE(RunFor(1ms).ok());
  EXPECT_EQ(Sent(),
            (Out{TrailersOnly(1, 200, 4, "context deadline exceeded"), Reset(1, test::kNoError)}));
  std::string bytes = Headers(1, {{"x-trailer", "t"}}, true);
  bytes += Request(3, Head(), "ping");
  ASSERT_TRUE(Send(bytes).ok());
  EXPECT_EQ(Sent(), Success(3));
  EXPECT_FALSE(session_->Ended());
}

// --- Answers ---

struct AnswerCase {
  const char* name;
  HeaderFields fields;
  // DATA sent right behind the HEADERS; without it the HEADERS carry
  // END_STREAM unless `open` is set.
  std::optional<std::string> data = std::nullopt;
  bool open = false;             // the client does not end its side
  bool one_byte_frames = false;  // the DATA cut into frames of one byte
  Out out;                       // everything the server sends on stream 1
  // For calls that reach the handler: the request it gets.
  std::optional<std::string> seen_request = std::nullopt;
};

TEST_F(SessionTest, AnswerTable) {
  const std::string kHostTail = ", both must only have 1 value as per HTTP/2 spec";
  const std::string kBadMethod =
      R"(Received a HEADERS frame with :method "GET" which should be POST)";
  const std::string kShortTimeout =
      R"(malformed grpc-timeout: transport: timeout string is too short: "1")";
  const std::string kBadBin =
      R"(malformed binary metadata "!!!" in header "key-bin": illegal base64 data at input byte 0)";
  const std::string kRst = Reset(1, test::kNoError);
  const std::string kPing = GrpcMessage("ping");
  const AnswerCase cases[] = {
      // 400, 405, 415: four fields, END_STREAM; RST when the HEADERS left the stream open.
      {.name = "two host fields, no :authority",
       .fields = Add(Drop(Head(), ":authority"), {{"host", "a"}, {"host", "b"}}),
       .out = {TrailersOnly(1, 400, 13,
                            "num values of :authority: 0, num values of host: 2" + kHostTail)}},
      {.name = "two host fields and :authority, stream left open",
       .fields = Add(Head(), {{"host", "a"}, {"host", "a"}}),
       .open = true,
       .out = {TrailersOnly(1, 400, 13,
                            "num values of :authority: 1, num values of host: 2" + kHostTail),
               kRst}},
      {.name = "content type grpc-web",
       .fields = Set(Head(), "content-type", "application/grpc-web"),
       .out = {TrailersOnly(1, 415, 3,
                            R"(invalid gRPC request content-type "application/grpc-web")")}},
      {.name = "content type json",
       .fields = Set(Head(), "content-type", "application/json"),
       .out = {TrailersOnly(1, 415, 3, R"(invalid gRPC request content-type "application/json")")}},
      {.name = "content type with upper case, stream left open",
       .fields = Set(Head(), "content-type", "Application/grpc"),
       .open = true,
       .out = {TrailersOnly(1, 415, 3, R"(invalid gRPC request content-type "Application/grpc")"),
               kRst}},
      {.name = "no content type",
       .fields = Drop(Head(), "content-type"),
       .out = {TrailersOnly(1, 415, 3, R"(invalid gRPC request content-type "")")}},
      {.name = "GET",
       .fields = Set(Head(), ":method", "GET"),
       .out = {TrailersOnly(1, 405, 13, kBadMethod)}},
      {.name = "GET, answered with the subtype",
       .fields = Set(Set(Head(), ":method", "GET"), "content-type", "application/grpc+proto"),
       .out = {TrailersOnly(1, 405, 13, kBadMethod, "application/grpc+proto")}},
      {.name = "GET, DATA with END_STREAM in the same read: the HEADERS left it open",
       .fields = Set(Head(), ":method", "GET"),
       .data = kPing,
       .out = {TrailersOnly(1, 405, 13, kBadMethod), kRst}},
      {.name = "GET and a wrong content type: the content type is tested first",
       .fields = Set(Set(Head(), ":method", "GET"), "content-type", "text/plain"),
       .out = {TrailersOnly(1, 415, 3, R"(invalid gRPC request content-type "text/plain")")}},
      {.name = "no :method",
       .fields = Drop(Head(), ":method"),
       .out = {TrailersOnly(1, 405, 13,
                            R"(Received a HEADERS frame with :method "" which should be POST)")}},
      {.name = "grpc-timeout too short",
       .fields = Add(Head(), {{"grpc-timeout", "1"}}),
       .out = {TrailersOnly(1, 400, 13, kShortTimeout)}},
      {.name = "grpc-timeout too long",
       .fields = Add(Head(), {{"grpc-timeout", "1234567890S"}}),
       .out = {TrailersOnly(
           1, 400, 13,
           R"(malformed grpc-timeout: transport: timeout string is too long: "1234567890S")")}},
      {.name = "grpc-timeout unit unknown",
       .fields = Add(Head(), {{"grpc-timeout", "12x"}}),
       .out = {TrailersOnly(
           1, 400, 13,
           R"(malformed grpc-timeout: transport: timeout unit is not recognized: "12x")")}},
      {.name = "grpc-timeout not a number",
       .fields = Add(Head(), {{"grpc-timeout", "1.5S"}}),
       .out = {TrailersOnly(
           1, 400, 13,
           R"(malformed grpc-timeout: timeout value is not a decimal integer: "1.5")")}},
      {.name = "bad -bin value, answered with the subtype",
       .fields = Add(Set(Head(), "content-type", "application/grpc+proto"), {{"key-bin", "!!!"}}),
       .out = {TrailersOnly(1, 400, 13, kBadBin, "application/grpc+proto")}},
      {.name = "bad timeout, then bad -bin: the -bin is named",
       .fields = Add(Head(), {{"grpc-timeout", "1"}, {"key-bin", "!!!"}}),
       .out = {TrailersOnly(1, 400, 13, kBadBin)}},
      {.name = "bad -bin, then bad timeout: the timeout is named",
       .fields = Add(Head(), {{"key-bin", "!!!"}, {"grpc-timeout", "1"}}),
       .out = {TrailersOnly(1, 400, 13, kShortTimeout)}},
      {.name = "bad timeout before GET: 400 wins",
       .fields = Add(Set(Head(), ":method", "GET"), {{"grpc-timeout", "1"}}),
       .out = {TrailersOnly(1, 400, 13, kShortTimeout)}},

      // 200 refusals: trailers-only; RST when the client has not ended its side.
      {.name = "path with two leading slashes",
       .fields = Head("//test.Echo/Say"),
       .out = {TrailersOnly(1, 200, 12, "unknown service /test.Echo")}},
      {.name = "path with a trailing slash",
       .fields = Head("/test.Echo/Say/"),
       .out = {TrailersOnly(1, 200, 12, "unknown service test.Echo/Say")}},
      {.name = "empty method part, stream left open",
       .fields = Head("/test.Echo/"),
       .open = true,
       .out = {TrailersOnly(1, 200, 12, "unknown method  for service test.Echo"), kRst}},
      {.name = "method in lower case",
       .fields = Head("/test.Echo/say"),
       .out = {TrailersOnly(1, 200, 12, "unknown method say for service test.Echo")}},
      {.name = "path without a service",
       .fields = Head("/Say"),
       .out = {TrailersOnly(1, 200, 12, R"(malformed method name: "/Say")")}},
      {.name = "service in lower case, answered with the ;subtype",
       .fields = Set(Head("/test.echo/Say"), "content-type", "application/grpc;foo"),
       .out = {TrailersOnly(1, 200, 12, "unknown service test.echo", "application/grpc+foo")}},
      {.name = "no :path",
       .fields = Drop(Head(), ":path"),
       .out = {TrailersOnly(1, 200, 12, R"(malformed method name: "")")}},
      {.name = "non-ASCII method name is percent-encoded",
       .fields = Head("/test.Echo/\xC3\xA9t\xC3\xA9"),
       .out = {TrailersOnly(1, 200, 12, "unknown method %C3%A9t%C3%A9 for service test.Echo")}},
      {.name = "percent sign in the method name is encoded",
       .fields = Head("/test.Echo/100%"),
       .out = {TrailersOnly(1, 200, 12, "unknown method 100%25 for service test.Echo")}},
      {.name = "a byte of no UTF-8 sequence becomes U+FFFD",
       .fields = Head("/test.Echo/a\xFFz"),
       .out = {TrailersOnly(1, 200, 12, "unknown method a%EF%BF%BDz for service test.Echo")}},
      {.name = "grpc-encoding gzip",
       .fields = Add(Head(), {{"grpc-encoding", "gzip"}}),
       .out = {TrailersOnly(1, 200, 12,
                            R"(grpc: Decompressor is not installed for grpc-encoding "gzip")")}},
      {.name = "END_STREAM on the HEADERS, no DATA",
       .fields = Head(),
       .out = {TrailersOnly(1, 200, 2, "EOF")}},
      {.name = "end inside the prefix",
       .fields = Head(),
       .data = Bytes({0, 0, 0}),
       .out = {TrailersOnly(1, 200, 2, "unexpected EOF")}},
      {.name = "end inside the body",
       .fields = Head(),
       .data = Bytes({0, 0, 0, 0, 7, 'p', 'i'}),
       .out = {TrailersOnly(1, 200, 2, "unexpected EOF")}},
      {.name = "prefix over the limit, answered before any body",
       .fields = Head(),
       .data = Bytes({0, 0, 0x40, 0, 1}),
       .open = true,
       .out = {TrailersOnly(1, 200, 8,
                            "grpc: received message larger than max (4194305 vs. 4194304)"),
               kRst}},
      {.name = "compressed flag 1",
       .fields = Head(),
       .data = GrpcMessage("ping", 1),
       .out = {TrailersOnly(1, 200, 13,
                            "grpc: compressed flag set with identity or empty encoding")}},
      {.name = "compressed flag 2",
       .fields = Head(),
       .data = GrpcMessage("ping", 2),
       .out = {TrailersOnly(1, 200, 13, "grpc: received unexpected payload format 2")}},

      // Calls that reach the handler.
      {.name = "path without the leading slash",
       .fields = Head("test.Echo/Say"),
       .data = kPing,
       .out = Success(1),
       .seen_request = "ping"},
      {.name = "zero-length message",
       .fields = Head(),
       .data = GrpcMessage(""),
       .out = Success(1),
       .seen_request = ""},
      {.name = "subtype proto is echoed",
       .fields = Set(Head(), "content-type", "application/grpc+proto"),
       .data = kPing,
       .out = Success(1, "pong", "application/grpc+proto"),
       .seen_request = "ping"},
      {.name = "grpc-encoding identity",
       .fields = Add(Head(), {{"grpc-encoding", "identity"}}),
       .data = kPing,
       .out = Success(1),
       .seen_request = "ping"},
      {.name = "message in DATA frames of one byte",
       .fields = Head(),
       .data = kPing,
       .one_byte_frames = true,
       .out = Success(1),
       .seen_request = "ping"},
      {.name = "answered before the client ended its side",
       .fields = Head(),
       .data = kPing,
       .open = true,
       .out = Concat(Success(1), {kRst}),
       .seen_request = "ping"},
  };

  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    std::string bytes = Headers(1, c.fields, !c.data && !c.open);
    if (c.data && c.one_byte_frames) {
      for (std::size_t i = 0; i < c.data->size(); ++i) {
        bytes += DataFrame(1, c.data->substr(i, 1), !c.open && i + 1 == c.data->size());
      }
    } else if (c.data) {
      bytes += DataFrame(1, *c.data, !c.open);
    }
    ASSERT_TRUE(Send(bytes).ok());
    EXPECT_EQ(Sent(), c.out);
    if (c.seen_request) {
      ASSERT_EQ(handler_.calls.size(), 1u);
      EXPECT_EQ(handler_.calls[0].request, *c.seen_request);
    } else {
      EXPECT_THAT(handler_.calls, IsEmpty()) << "the handler was called";
    }
  }
}

TEST_F(SessionTest, SuccessFramesToTheByte) {
  Connect();
  handler_.trailers = {Metadata::FromPairs({{"trailer-key", "val"}})};
  ASSERT_TRUE(Send(Request(1, Add(Head(), {{"version", "2.0.1"}}), "ping")).ok());
  const std::vector<Frame> frames = SentFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, test::kHeaders);
  EXPECT_FALSE(frames[0].end_stream());
  EXPECT_THAT(frames[0].fields,
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc")));
  EXPECT_EQ(frames[1].type, test::kData);
  EXPECT_FALSE(frames[1].end_stream());
  EXPECT_EQ(frames[1].payload, Bytes({0, 0, 0, 0, 4, 'p', 'o', 'n', 'g'}));
  EXPECT_EQ(frames[2].type, test::kHeaders);
  EXPECT_TRUE(frames[2].end_stream());
  EXPECT_THAT(frames[2].fields, ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", ""),
                                            Pair("trailer-key", "val")));

  ASSERT_EQ(handler_.calls.size(), 1u);
  const FakeHandler::Seen& seen = handler_.calls[0];
  EXPECT_EQ(seen.service, "test.Echo");
  EXPECT_EQ(seen.method, "Say");
  EXPECT_EQ(seen.request, "ping");
  EXPECT_THAT(seen.metadata.Get("version"), ElementsAre("2.0.1"));
}

TEST_F(SessionTest, TrailersMergeAfterStatusWithAnyOutcome) {
  struct Case {
    const char* name;
    Status result;  // what the handler returns after adding to the trailer
    Out out;
  };
  const HeaderFields merged = {{"trailer-key", "val"}, {"trailer-key", "val2"}, {"x-later", "1"}};
  const Case cases[] = {
      {"success", Status::Ok(), Success(1, "pong", "application/grpc", merged)},
      {"failure",
       Status(Code::kInternal, "50% bad"),
       {Block(1, true,
              Add({{":status", "200"},
                   {"content-type", "application/grpc"},
                   {"grpc-status", "13"},
                   {"grpc-message", "50%25 bad"}},
                  merged))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    handler_.trailers = {Metadata::FromPairs({{"trailer-key", "val"}}),
                         Metadata::FromPairs({{"x-later", "1"}, {"trailer-key", "val2"}})};
    handler_.result = c.result;
    ASSERT_TRUE(Send(Request(1, Head(), "ping")).ok());
    EXPECT_EQ(Sent(), c.out);
  }
}

TEST_F(SessionTest, OneMessagePerCallAndLateDataDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> data_frames;  // the last ends the stream
  };
  const std::string first = GrpcMessage("first");
  const std::string second = GrpcMessage("second");
  const Case cases[] = {
      {"two messages in one DATA frame", {first + second}},
      {"second message in a later DATA frame", {first, second}},
      {"trailing bytes that are no message", {first, Bytes({1, 2, 3})}},
  };
  Connect();
  uint32_t stream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each DATA frame in a read of its own: the answer leaves before the
    // client ends its side, and a reset follows it.
    ASSERT_TRUE(Send(Headers(stream, Head(), false)).ok());
    for (std::size_t i = 0; i < c.data_frames.size(); ++i) {
      ASSERT_TRUE(Send(DataFrame(stream, c.data_frames[i], i + 1 == c.data_frames.size())).ok());
    }
    EXPECT_EQ(Sent(), c.data_frames.size() == 1 ? Success(stream)
                                                : Concat(Success(stream), {Reset(stream, 0)}));
    ASSERT_EQ(handler_.calls.size(), 1u);
    EXPECT_EQ(handler_.calls[0].request, "first");
    handler_.calls.clear();
    stream += 2;
  }

  // A refused call whose client goes on sending: the data is dropped and
  // the connection serves the next call.
  ASSERT_TRUE(Send(Headers(stream, Head("/test.Echo/Nope"), false)).ok());
  EXPECT_EQ(Sent(), (Out{TrailersOnly(stream, 200, 12, "unknown method Nope for service test.Echo"),
                         Reset(stream, test::kNoError)}));
  ASSERT_TRUE(Send(DataFrame(stream, first, true) + Request(stream + 2, Head(), "ping")).ok());
  EXPECT_EQ(Sent(), Success(stream + 2));
  ASSERT_EQ(handler_.calls.size(), 1u) << "the dropped data reached the handler";
  EXPECT_EQ(handler_.calls[0].request, "ping");
}

// --- HTTP/2 itself ---

TEST_F(SessionTest, MalformedRequestsAreResetWithoutStatus) {
  struct Case {
    const char* name;
    HeaderFields fields;
  };
  const Case cases[] = {
      {"upper-case field name", Add(Head(), {{"X-Upper", "1"}})},
      {"control character in a value", Add(Head(), {{"x-c", "a\x01z"}})},
      {"DEL in a value", Add(Head(), {{"x-c", "a\x7Fz"}})},
      {"line feed in a value", Add(Head(), {{"x-c", "a\nz"}})},
      {"control character in :path", Head("/test.Echo/Say\x01")},
      {"empty field name", Add(Head(), {{"", "v"}})},
      {":path twice", WithPseudo({":path", "/test.Echo/Say"})},
      {":method twice", WithPseudo({":method", "POST"})},
      {"unknown pseudo-header", WithPseudo({":foo", "1"})},
      {"response pseudo-header", WithPseudo({":status", "200"})},
      {"pseudo-header after a regular field",
       Add(Drop(Head(), ":authority"), {{":authority", "localhost"}})},
      {"connection field", Add(Head(), {{"connection", "keep-alive"}})},
      {"transfer-encoding field", Add(Head(), {{"transfer-encoding", "chunked"}})},
      {"te other than trailers", Set(Head(), "te", "gzip")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_TRUE(Send(Request(1, c.fields, "ping")).ok());
    EXPECT_EQ(Sent(), (Out{Reset(1, test::kProtocolError)}));
    EXPECT_THAT(handler_.calls, IsEmpty());
    // Only the stream is refused: the connection serves the next call.
    ASSERT_TRUE(Send(Request(3, Head(), "ping")).ok());
    EXPECT_EQ(Sent(), Success(3));
  }
}

TEST_F(SessionTest, HeaderListLimitCountsNamePlusValuePlus32) {
  TransportOptions options;
  options.max_header_list_bytes = 4096;
  // Pad the list to the limit exactly, then one byte over it.
  std::size_t base = 0;
  for (const auto& [n, v] : Head()) base += n.size() + v.size() + 32;
  const std::string pad_name = "x-pad";
  const std::size_t pad_value = 4096 - base - pad_name.size() - 32;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra == 0 ? "at the limit" : "one over");
    Connect(options);
    ASSERT_TRUE(
        Send(Request(1, Add(Head(), {{pad_name, std::string(pad_value + extra, 'p')}}), "ping"))
            .ok());
    EXPECT_EQ(Sent(), extra == 0 ? Success(1) : Out{Reset(1, test::kProtocolError)});
    EXPECT_EQ(handler_.calls.size(), extra == 0 ? 1u : 0u);
  }
}

TEST_F(SessionTest, LargeHeaderBlockInContinuations) {
  Connect();
  // About 250 KiB of metadata, each value under the 64 KiB a single field may hold.
  HeaderFields fields = Head();
  std::vector<std::string> values;
  for (int i = 0; i < 5; ++i) {
    std::string v(50 * 1024, '\0');
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>('!' + (k * 7 + i) % 90);
    fields.emplace_back("x-big-" + std::to_string(i), v);
    values.push_back(std::move(v));
  }
  const std::string block = Headers(1, fields, false);
  ASSERT_GT(block.size(), 8u * 16384) << "the block should need many CONTINUATIONs";
  ASSERT_TRUE(Send(block + DataFrame(1, GrpcMessage("ping"), true)).ok());
  EXPECT_EQ(Sent(), Success(1));
  ASSERT_EQ(handler_.calls.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(handler_.calls[0].metadata.Get("x-big-" + std::to_string(i)),
                ElementsAre(values[i]));
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
