// The fixture of the in-memory session tests. The server's HTTP/2 session driven in memory: frames
// built here go in at a time of a fake clock, the frames it answers with come out, described one
// line each. No socket, no thread, no sleeping: the clock moves only when a
// test moves it, and the timer fires at each NextDeadline() on the way, as
// the connection's timer would.
#pragma once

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
inline void PrintTo(const Status& s, std::ostream* os) {
  *os << "code " << static_cast<int>(s.code()) << " \"" << s.message() << "\"";
}
}  // namespace kelm

namespace kelm::rpc::http2 {

using namespace std::chrono_literals;
using test::AddFields;
using test::DataFrame;
using test::DropField;
using test::Frame;
using test::GrpcMessage;
using test::HeaderFields;
using test::PingFrame;
using test::SetField;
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

inline const std::string kPreface(test::kClientPreface);
// Exactly what the server sends first: SETTINGS with MAX_FRAME_SIZE 16384.
inline const std::string kServerSettings =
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
    calls.push_back(Seen{std::string(call.service()), std::string(call.method()),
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

inline HeaderFields Head(std::string path = "/test.Echo/Say") {
  return {{":method", "POST"},         {":scheme", "http"}, {":path", std::move(path)},
          {":authority", "localhost"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
}

// Head() with one more pseudo-header among its own, before any regular field.
inline HeaderFields WithPseudo(std::pair<std::string, std::string> field) {
  HeaderFields f = Head();
  f.insert(f.begin() + 4, std::move(field));
  return f;
}

inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// DATA frames of at most 16 KiB carrying `bytes`, the last one ending the stream if asked.
inline std::string DataFrames(uint32_t stream, std::string_view bytes, bool end_stream) {
  std::string out;
  do {
    const std::string_view part = bytes.substr(0, 16384);
    bytes.remove_prefix(part.size());
    out += DataFrame(stream, part, end_stream && bytes.empty());
  } while (!bytes.empty());
  return out;
}

// A PING whose payload reads as text in a frame's description.
inline std::string Ping(char n, bool ack = false) {
  return PingFrame({'p', 'i', 'n', 'g', ' ', '#', static_cast<uint8_t>(n), '.'}, ack);
}

// --- Frames out, one line each ---

inline std::string Escaped(std::string_view bytes) {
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

inline std::string ErrorName(uint32_t code) {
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

inline std::string SettingName(uint16_t id) {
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
inline std::string Describe(const Frame& f) {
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
inline std::string Block(uint32_t stream, bool end_stream, const HeaderFields& fields) {
  Frame f;
  f.type = test::kHeaders;
  f.flags = test::kFlagEndHeaders | (end_stream ? test::kFlagEndStream : 0);
  f.stream_id = stream;
  f.fields = fields;
  return Describe(f);
}

inline std::string TrailersOnly(uint32_t stream, int http_status, int code,
                                std::string_view message,
                                std::string_view content_type = "application/grpc") {
  return Block(stream, true,
               {{":status", std::to_string(http_status)},
                {"content-type", std::string(content_type)},
                {"grpc-status", std::to_string(code)},
                {"grpc-message", std::string(message)}});
}

// A success answer: head, the message in one DATA frame, trailers.
inline Out Success(uint32_t stream, std::string_view message = "pong",
                   std::string_view content_type = "application/grpc",
                   const HeaderFields& trailer_metadata = {}) {
  Frame data;
  data.type = test::kData;
  data.stream_id = stream;
  data.payload = GrpcMessage(message);
  return {Block(stream, false, {{":status", "200"}, {"content-type", std::string(content_type)}}),
          Describe(data),
          Block(stream, true,
                AddFields({{"grpc-status", "0"}, {"grpc-message", ""}}, trailer_metadata))};
}

inline std::string Reset(uint32_t stream, uint32_t code) {
  return "RST_STREAM " + std::to_string(stream) + " " + ErrorName(code);
}

inline Out Concat(Out a, const Out& b) {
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
    // The connection re-arms after a flush only when the release says so.
    const TimePoint due = session_->NextDeadline();
    std::string out;
    EXPECT_TRUE(session_->FlushTo(&out, std::numeric_limits<std::size_t>::max()).ok());
    if (!session_->ReleaseClosedCalls()) {
      EXPECT_GE(session_->NextDeadline(), due) << "the due time moved earlier unannounced";
    }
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

}  // namespace kelm::rpc::http2
