// Calls of core.Core/Check through the server's session and its real call
// dispatch, in memory (no socket, no thread), frame by frame, for what the
// real service does: how the request message decodes, the success answer to
// the byte, the metadata Check sees, the binding's default base and the send
// limit the dispatch applies to Check's response. The transport's own rows
// (admission, answer shapes, deadlines, resets, HTTP/2 violations) run in
// memory against a fake handler in rpc/http2/session_*_test.cc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/dispatcher.h"
#include "rpc/server_options.h"
#include "services/proto/core_grpc.pb.h"
#include "test/support/check_call.h"
#include "test/support/h2_client.h"
#include "test/support/session_driver.h"

namespace {

using ::kelm::StatusOr;
using ::kelm::rpc::CallContext;
using ::kelm::rpc::Metadata;
using ::kelm::rpc::ServerOptions;
using ::kelm::test::AddFields;
using ::kelm::test::CallResult;
using ::kelm::test::DataFrame;
using ::kelm::test::DropField;
using ::kelm::test::FindField;
using ::kelm::test::Frame;
using ::kelm::test::GrpcMessage;
using ::kelm::test::HeaderFields;
using ::kelm::test::SetField;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::Pair;

// What one call of Check saw.
struct SeenCall {
  Metadata metadata;
  std::string request;  // the decoded request, encoded again
};

// Check as the program implements it (trailer-key: val, then status true and
// "ok"), recording every call.
class RecordingCore : public core::UnimplementedCoreServer {
 public:
  StatusOr<std::unique_ptr<core::HealthCheckResponse>> Check(
      CallContext& ctx, const core::HealthCheckRequest& request) override {
    SeenCall seen;
    // Copied, so that a test can look at the metadata after the call is over. Without incoming
    // metadata the copy stays empty.
    if (ctx.incoming_metadata() != nullptr) seen.metadata = *ctx.incoming_metadata();
    seen.request = request.SerializeAsString();
    calls_.push_back(std::move(seen));
    (void)ctx.SetTrailer(Metadata::FromPairs({{"trailer-key", "val"}}));
    auto response = std::make_unique<core::HealthCheckResponse>();
    response->set_status(true);
    response->set_message("ok");
    return response;
  }

  // Leaves the list empty, so each row of a table counts only the calls made since the last take.
  std::vector<SeenCall> TakeCalls() { return std::exchange(calls_, {}); }

 private:
  std::vector<SeenCall> calls_;
};

// One client's connection to the server's call dispatch with core.Core
// registered, set up (preface, SETTINGS both ways) and driven in memory.
class Connection {
 public:
  // Members are initialised in the order of their declaration, and driver_ comes last because it
  // is built from options_, dispatcher_ and budget_. Moving it up would hand it objects not yet
  // constructed. Problems the driver reports through the callback become test failures.
  Connection(ServerOptions options, core::CoreServer* impl)
      : options_(std::move(options)),
        dispatcher_(options_),
        driver_(options_, dispatcher_, budget_, kelm::test::SessionDriver::TimePoint{},
                [](const std::string& what) { ADD_FAILURE() << what; }) {
    // The service is registered before the session starts. The frames the server sends during
    // set-up are then taken and dropped, so the first Send returns only what answers its own
    // bytes.
    core::RegisterCoreServer(&dispatcher_, impl);
    EXPECT_TRUE(driver_.Start().ok());
    EXPECT_TRUE(driver_
                    .Send(std::string(kelm::test::kClientPreface) + kelm::test::SettingsFrame({}) +
                          kelm::test::SettingsFrame({}, true))
                    .ok());
    (void)driver_.TakeFrames();
  }

  // Sends `bytes` and returns what the server sent on `stream` in answer:
  // a unary call is answered before the input is all taken.
  CallResult Send(uint32_t stream, const std::string& bytes) {
    EXPECT_TRUE(driver_.Send(bytes).ok());
    // Frames are sorted by stream: those on stream 0 concern the whole connection and are kept
    // apart, those on the wanted stream build up the answer, and frames on another stream are
    // dropped unchecked.
    CallResult r;
    for (Frame& f : driver_.TakeFrames()) {
      if (f.stream_id == 0) {
        r.connection_frames.push_back(std::move(f));
      } else if (f.stream_id == stream) {
        r.Add(std::move(f));
      }
    }
    return r;
  }
  // HPACK keeps compression state per connection, so a header block has to be built by the
  // connection that will send it, and blocks have to be sent in the order they were built.
  std::string Headers(uint32_t stream, const HeaderFields& fields, bool end_stream) {
    return driver_.Headers(stream, fields, end_stream);
  }

 private:
  const ServerOptions options_;  // the dispatcher and the session keep a reference
  kelm::rpc::Dispatcher dispatcher_;
  // 1 << 30 bytes is 1 GiB, far above what the small messages here need.
  kelm::rpc::http2::MemoryBudget budget_{std::size_t{1} << 30};
  kelm::test::SessionDriver driver_;
};

// --- Request building ---

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  // Built from the range, not from a C string, so zero bytes are kept: Bytes({0}) has length 1.
  return std::string(bytes.begin(), bytes.end());
}

std::string RequestBody(const std::string& version) {
  return kelm::test::CheckRequestBody(version);
}

HeaderFields Head(const std::string& path = "/core.Core/Check") {
  return kelm::test::CheckHead({}, path);
}

// --- Reading answers ---

// The decoded response message of a success answer.
void ExpectOkResponse(const CallResult& r) {
  // An ASSERT that fails in here leaves only this helper; the calling test is marked failed but
  // goes on.
  auto messages = kelm::test::ParseGrpcMessages(r.data);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  core::HealthCheckResponse response;
  ASSERT_TRUE(response.ParseFromString(messages->front()));
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.message(), "ok");
}

class CoreCallsTest : public ::testing::Test {
 protected:
  // Sends one call (HEADERS, then the DATA when given) and reads its answer.
  static CallResult Call(Connection& connection, uint32_t stream, const HeaderFields& fields,
                         std::optional<std::string> data) {
    // The stream must be ended exactly once: by HEADERS when there is no data, by the DATA frame
    // otherwise. An empty string still counts as data and sends an empty DATA frame.
    std::string bytes = connection.Headers(stream, fields, !data);
    if (data) bytes += DataFrame(stream, *data, true);
    return connection.Send(stream, bytes);
  }
  CallResult Call(const HeaderFields& fields, std::optional<std::string> data) {
    // Each call takes the next odd number, since HTTP/2 clients open odd streams in rising order
    // and may not reuse one.
    return Call(connection_, next_stream_ += 2, fields, std::move(data));
  }

  // Declared before connection_, which holds a pointer to it, and so destroyed after it.
  RecordingCore impl_;
  Connection connection_{ServerOptions{}, &impl_};
  // Starts at 4294967295, so that the first += 2 wraps around to 1; the calls after it use 3, 5
  // and so on. Unsigned arithmetic makes the wrap well defined.
  uint32_t next_stream_ = static_cast<uint32_t>(-1);
};

// --- What Check gets of the request message ---

TEST_F(CoreCallsTest, RequestMessageAsCheckDecodesIt) {
  // The defaults describe a successful call, so a row names only what differs. A row that expects
  // Check to run must set seen_request, even to "": nullopt means that Check must not be called.
  struct Case {
    const char* name;
    HeaderFields fields;
    std::string data;
    std::string content_type = "application/grpc";
    int grpc_status = 0;
    Matcher<const std::string&> grpc_message = Eq("");
    // For calls that reach Check: the request it sees, encoded again.
    std::optional<std::string> seen_request = std::nullopt;
  };
  const std::string kUnmarshal = "grpc: error unmarshalling request: ";
  // In the unknown-field row the same bytes are sent and expected back, so a field that the
  // message type does not know has to survive decoding and encoding. In the +json row the body is
  // still protobuf, and the subtype is only echoed in the answer's content-type. The last two rows
  // fail in decoding, with status 13, INTERNAL.
  const Case cases[] = {
      {.name = "zero-length message",
       .fields = Head(),
       .data = GrpcMessage(""),
       .seen_request = ""},
      {.name = "unknown field is kept",
       .fields = Head(),
       .data = GrpcMessage(Bytes({0x0A, 0x01, 'a', 0x78, 0x01})),
       .seen_request = Bytes({0x0A, 0x01, 'a', 0x78, 0x01})},
      {.name = "any subtype decodes the same",
       .fields = SetField(Head(), "content-type", "application/grpc+json"),
       .data = GrpcMessage(RequestBody("0.4.2")),
       .content_type = "application/grpc+json",
       .seen_request = RequestBody("0.4.2")},
      {.name = "body that is no wire format",
       .fields = Head(),
       .data = GrpcMessage(Bytes({0})),
       .grpc_status = 13,
       // "proto:" and a space or a no-break space, which travels percent-encoded.
       .grpc_message = AnyOf(Eq(kUnmarshal + "proto: cannot parse invalid wire-format data"),
                             Eq(kUnmarshal + "proto:%C2%A0cannot parse invalid wire-format data"))},
      {.name = "version that is not UTF-8",
       .fields = Head(),
       .data = GrpcMessage(Bytes({0x0A, 0x01, 0xFF})),
       .grpc_status = 13,
       .grpc_message = Eq(kUnmarshal + "string field contains invalid UTF-8")},
  };
  // All rows share the fixture's connection, each on a new stream, so a request that fails to
  // decode must leave the connection usable for the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult r = Call(c.fields, c.data);
    ASSERT_TRUE(r.ended) << "closed " << r.closed << ", timed out " << r.timed_out;
    ASSERT_FALSE(r.rst) << "reset with " << r.rst_code;
    // A success has its fields in two places, the opening HEADERS and the trailers. A failure is
    // one HEADERS frame that CallResult files under trailers, which is why :status and
    // content-type are expected there.
    if (c.grpc_status == 0) {
      EXPECT_THAT(r.headers,
                  ElementsAre(Pair(":status", "200"), Pair("content-type", c.content_type)));
      ExpectOkResponse(r);
      // ElementsAre fixes the order as well: the status fields come first, the trailer set by
      // Check after them.
      EXPECT_THAT(r.trailers, ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", ""),
                                          Pair("trailer-key", "val")));
    } else {
      ASSERT_EQ(r.frames.size(), 1u) << "not a trailers-only answer";
      EXPECT_THAT(r.trailers,
                  ElementsAre(Pair(":status", "200"), Pair("content-type", c.content_type),
                              Pair("grpc-status", std::to_string(c.grpc_status)),
                              Pair("grpc-message", c.grpc_message)));
    }
    // Taken in every row, failing ones included, so no call is left over to be counted in the
    // next.
    const std::vector<SeenCall> seen = impl_.TakeCalls();
    if (c.seen_request) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].request, *c.seen_request);
    } else {
      EXPECT_TRUE(seen.empty()) << "Check was called";
    }
  }
}

// --- Answers of calls that reach Check ---

TEST_F(CoreCallsTest, SuccessFramesToTheByte) {
  const CallResult r = Call(AddFields(Head(), {{"version", "2.0.1"}}),
                            GrpcMessage(Bytes({0x0A, 0x05, '0', '.', '4', '.', '2'})));
  // HEADERS, DATA, then HEADERS again as trailers. Only the last frame ends the stream, since the
  // status can be sent only once the message is out.
  ASSERT_EQ(r.frames.size(), 3u);
  const Frame& headers = r.frames[0];
  EXPECT_EQ(headers.type, kelm::test::kHeaders);
  EXPECT_FALSE(headers.end_stream());
  EXPECT_THAT(headers.fields,
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc")));
  const Frame& data = r.frames[1];
  EXPECT_EQ(data.type, kelm::test::kData);
  EXPECT_FALSE(data.end_stream());
  // The first five bytes are the gRPC prefix: a zero flag for "not compressed", then the length 6
  // in four bytes, highest first. The six bytes after it are the encoded response.
  EXPECT_EQ(data.payload, Bytes({0, 0, 0, 0, 6, 0x08, 0x01, 0x12, 0x02, 0x6F, 0x6B}));
  const Frame& trailers = r.frames[2];
  EXPECT_EQ(trailers.type, kelm::test::kHeaders);
  EXPECT_TRUE(trailers.end_stream());
  EXPECT_THAT(trailers.fields, ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", ""),
                                           Pair("trailer-key", "val")));

  const std::vector<SeenCall> seen = impl_.TakeCalls();
  // The request was written out byte by byte above and is compared here with what the helper
  // builds for "0.4.2", so the two ways of encoding check each other.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, RequestBody("0.4.2"));
  EXPECT_THAT(seen[0].metadata.Get("version"), ElementsAre("2.0.1"));
}

TEST_F(CoreCallsTest, DefaultBaseAnswersUnimplemented) {
  core::UnimplementedCoreServer bare;
  // The fixture's connection already serves impl_, so the bare base gets one of its own. Its first
  // stream is 1, passed by hand because next_stream_ counts for the fixture's connection.
  Connection connection(ServerOptions{}, &bare);
  const CallResult r = Call(connection, 1, Head(), GrpcMessage(RequestBody("1")));
  ASSERT_TRUE(r.ended);
  EXPECT_TRUE(r.data.empty());
  // An error without a message is answered by trailers alone, so :status stands next to
  // grpc-status. 12 is UNIMPLEMENTED.
  EXPECT_THAT(
      r.trailers,
      ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc"),
                  Pair("grpc-status", "12"), Pair("grpc-message", "method Check not implemented")));
}

TEST_F(CoreCallsTest, MetadataSeenByCheck) {
  struct Case {
    const char* name;
    HeaderFields fields;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // the whole set
  };
  // Of these six only user-agent may reach Check. The five grpc- fields are missing from the
  // expected set, and the size check below fails if one gets through.
  const HeaderFields reserved = {{"user-agent", "ua/1"},        {"grpc-timeout", "10S"},
                                 {"grpc-encoding", "identity"}, {"grpc-message", "m"},
                                 {"grpc-status", "0"},          {"grpc-message-type", "t"}};
  // Repeated fields are gathered under one key in the order sent, even with others in between, and
  // a value with a comma stays one value. Keys ending in -bin are base64-decoded with or without
  // padding: "AQI=" and "AQI" both give the bytes 1 and 2. A host field is dropped when :authority
  // is present and takes its place when it is not.
  const Case cases[] = {
      {"reserved fields, repeats and commas",
       AddFields(AddFields(Head(), reserved), {{"x-rep", "a"},
                                               {"x-comma", "a, b"},
                                               {"x-rep", "b"},
                                               {"x-tab", "a\tb"},
                                               {"host", "other"},
                                               {"k-bin", "AQI="},
                                               {"u-bin", "AQI"}}),
       {{":authority", {"localhost"}},
        {"content-type", {"application/grpc"}},
        {"user-agent", {"ua/1"}},
        {"x-rep", {"a", "b"}},
        {"x-comma", {"a, b"}},
        {"x-tab", {"a\tb"}},
        {"k-bin", {"\x01\x02"}},
        {"u-bin", {"\x01\x02"}}}},
      {"host stands in for a missing :authority",
       AddFields(DropField(Head(), ":authority"), {{"host", "h:1"}}),
       {{":authority", {"h:1"}}, {"content-type", {"application/grpc"}}}},
      {"no fields of the client's own",
       DropField(Head(), ":authority"),
       {{"content-type", {"application/grpc"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult r = Call(c.fields, GrpcMessage(RequestBody("v")));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
    const std::vector<SeenCall> seen = impl_.TakeCalls();
    ASSERT_EQ(seen.size(), 1u);
    const Metadata& md = seen[0].metadata;
    for (const auto& [key, values] : c.expected) {
      EXPECT_THAT(md.Get(key), ::testing::ElementsAreArray(values)) << key;
    }
    // The loop above finds missing or wrong values, this line finds extra ones; together they
    // require the exact set. Keys are counted, not values: the first row has nine values under
    // eight keys, as x-rep holds two.
    EXPECT_EQ(md.size(), c.expected.size()) << "keys beyond the expected ones";
  }
}

TEST(CoreCallsLimitsTest, ResponseOverTheSendLimitIsResourceExhausted) {
  // The response of Check is 6 bytes: at a limit of 6 it goes, at 5 it does not.
  for (const uint32_t limit : {6u, 5u}) {
    SCOPED_TRACE(limit);
    // The limit is part of the options a connection is built with, so each limit needs a fresh
    // connection, and stream 1 is free in both rounds.
    RecordingCore impl;
    ServerOptions options;
    options.max_send_message_bytes = limit;
    Connection connection(options, &impl);
    const CallResult r = connection.Send(1, connection.Headers(1, Head(), false) +
                                                DataFrame(1, GrpcMessage(RequestBody("v")), true));
    ASSERT_TRUE(r.ended);
    if (limit == 6) {
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
      // The 5-byte prefix plus the 6-byte message. A limit of 6 lets this through, so the prefix
      // does not count towards it.
      EXPECT_EQ(r.data.size(), 11u);
    } else {
      // The size is judged before anything is sent, so the answer can still be trailers alone,
      // with status 8, RESOURCE_EXHAUSTED.
      EXPECT_TRUE(r.headers.empty()) << "not a trailers-only answer";
      EXPECT_TRUE(r.data.empty());
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "8");
      EXPECT_EQ(FindField(r.trailers, "grpc-message"),
                "grpc: trying to send message larger than max (6 vs. 5)");
      // Check has already run and set its trailer by the time its response proves too large, and
      // the error answer still carries it.
      EXPECT_EQ(FindField(r.trailers, "trailer-key"), "val");
    }
  }
}

}  // namespace
