// The fixture of the in-memory session tests: the server's HTTP/2 session in
// the shared driver (test/support/session_driver.h), frames built here going
// in at a time of a fake clock and the frames it answers with coming out,
// described one line each. The clock moves only when a test moves it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/http2/session.h"
#include "test/support/h2_frames.h"
#include "test/support/session_driver.h"

namespace kelm {
// Failures read as text.
inline void PrintTo(const Status& s, std::ostream* os) {
  *os << "code " << static_cast<int>(s.code()) << " \"" << s.message() << "\"";
}
}  // namespace kelm

namespace kelm::rpc::http2 {

using test::AddFields;
using test::DataFrame;
using test::Describe;
using test::DropField;
using test::ErrorName;
using test::Escaped;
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
using test::kServerSettings;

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

// --- Frames out, one line each (Describe() in h2_frames.h) ---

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
inline int64_t Ns(Duration d) { return d.count(); }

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
    driver_.reset();
    session_ = nullptr;
    options_ = options;
    handler_ = FakeHandler();
    driver_ = std::make_unique<test::SessionDriver>(
        options_, handler_, budget_, kStart,
        [](const std::string& what) { ADD_FAILURE() << what; });
    session_ = &driver_->session();
    ASSERT_TRUE(driver_->Start().ok());
    ExpectFlushed();
  }

  // Start(), then the client's set-up at kStart: preface, SETTINGS and the
  // ACK of ours. Returns what the server sent.
  Out Connect(const TransportOptions& options = {}) {
    Start(options);
    EXPECT_TRUE(Send(kPreface + SettingsFrame({}) + SettingsFrame({}, true)).ok());
    return Sent();
  }

  // Bytes that arrive now (SessionDriver::Send).
  Status Send(std::string_view bytes) { return Checked(driver_->Send(bytes)); }
  // Moves the clock to `t`, the timer firing on the way (SessionDriver::RunUntil).
  Status RunUntil(TimePoint t) { return Checked(driver_->RunUntil(t)); }
  Status RunFor(Duration d) { return Checked(driver_->RunFor(d)); }
  // The timer fires now, whatever is due: a timer armed for a due time
  // that has since moved later does. Only what is due may happen.
  Status FireTimer() { return Checked(driver_->FireTimer()); }

  // What the server sent since the last look, described. The PING that
  // measures the window, which any DATA may draw, is left out unless asked
  // for: only the window test looks at it.
  Out Sent() {
    Out out;
    for (const Frame& f : SentFrames()) out.push_back(Describe(f));
    return out;
  }
  std::vector<Frame> SentFrames(bool window_pings = false) {
    std::vector<Frame> out = driver_->TakeFrames();
    if (!window_pings) std::erase_if(out, IsWindowPing);
    return out;
  }

  // After a failure the connection closes without flushing: what a flush
  // would still send.
  Out Unsent() {
    EXPECT_TRUE(driver_->Flush().ok());
    return Sent();
  }

  // A request head from this connection's encoder (SessionDriver::Headers).
  std::string Headers(uint32_t stream, const HeaderFields& fields, bool end_stream,
                      std::size_t max_fragment = 16384) {
    return driver_->Headers(stream, fields, end_stream, max_fragment);
  }
  // A whole call: head, then the message, ending the stream.
  std::string Request(uint32_t stream, const HeaderFields& fields, std::string_view message) {
    return driver_->Request(stream, fields, message);
  }

  static Duration Since(TimePoint t) { return t - kStart; }
  TimePoint now() const { return driver_->now(); }
  // When the session asks for its timer, on the test's clock.
  int64_t NextDeadlineNs() const { return Since(session_->NextDeadline()).count(); }

  // Plays a timeline from where the clock stands.
  void Play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(testing::Message() << "at " << step.at.count() << " ns");
      const TimePoint t = kStart + step.at;
      if (!step.closes.empty()) {
        Status early = RunUntil(t - Duration(1));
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
  Session* session_ = nullptr;  // the driver's

 private:
  // Every flush must succeed: a session that asks for its connection to be
  // closed unflushed has lost a frame it owed.
  void ExpectFlushed() const {
    EXPECT_TRUE(driver_->flush_failure().ok()) << driver_->flush_failure().message();
  }
  Status Checked(Status s) {
    ExpectFlushed();
    return s;
  }
  static bool IsWindowPing(const Frame& f) {
    return f.type == test::kPing && !f.ack() && f.PingData() == BdpEstimator::kPingPayload;
  }

  std::unique_ptr<test::SessionDriver> driver_;
};

}  // namespace kelm::rpc::http2
