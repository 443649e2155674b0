// Calls of core.Core/Check against an in-process server, frame by frame:
// admission and the exact shape of every answer, the success answer to the
// byte, what Check sees, deadlines, resets and HTTP/2 violations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/listener.h"
#include "rpc/server.h"
#include "services/proto/core_grpc.pb.h"
#include "test/support/check_call.h"
#include "test/support/h2_client.h"
#include "test/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using ::kelm::Status;
using ::kelm::StatusOr;
using ::kelm::rpc::CallContext;
using ::kelm::rpc::Metadata;
using ::kelm::rpc::ServerOptions;
using ::kelm::test::CallResult;
using ::kelm::test::DataFrame;
using ::kelm::test::FindField;
using ::kelm::test::Frame;
using ::kelm::test::GrpcMessage;
using ::kelm::test::H2Client;
using ::kelm::test::HeaderFields;
using ::kelm::test::PingFrame;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr auto kWait = 3000ms;

// What one call of Check saw.
struct SeenCall {
  Metadata metadata;
  std::optional<CallContext::TimePoint> deadline;
  std::string request;  // the decoded request, encoded again
};

// Check as the program implements it (trailer-key: val, then status true and
// "ok"), recording every call; a test may add to what it does.
class RecordingCore : public core::UnimplementedCoreServer {
 public:
  // Runs after the trailer is attached; a failure becomes Check's result.
  using Hook = std::function<Status(CallContext&)>;

  StatusOr<std::unique_ptr<core::HealthCheckResponse>> Check(
      CallContext& ctx, const core::HealthCheckRequest& request) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      SeenCall seen;
      if (ctx.incoming_metadata() != nullptr) seen.metadata = *ctx.incoming_metadata();
      seen.deadline = ctx.deadline();
      seen.request = request.SerializeAsString();
      calls_.push_back(std::move(seen));
      hook = hook_;
    }
    (void)ctx.SetTrailer(Metadata::FromPairs({{"trailer-key", "val"}}));
    if (hook) {
      if (Status s = hook(ctx); !s.ok()) return s;
    }
    auto response = std::make_unique<core::HealthCheckResponse>();
    response->set_status(true);
    response->set_message("ok");
    return response;
  }

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<SeenCall> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<SeenCall> calls_;
  Hook hook_;
};

// A server with core.Core registered, on a loopback port.
class RunningServer : public kelm::test::TestServer {
 public:
  RunningServer(ServerOptions options, core::CoreServer* impl)
      : TestServer(std::move(options),
                   [impl](kelm::rpc::Server& s) { core::RegisterCoreServer(&s, impl); }) {}
};

// --- Request building ---

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string RequestBody(const std::string& version) {
  return kelm::test::CheckRequestBody(version);
}

HeaderFields Head(const std::string& path = "/core.Core/Check") {
  return kelm::test::CheckHead({}, path);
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

HeaderFields Add(HeaderFields f, std::vector<std::pair<std::string, std::string>> extra) {
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// Head() with one more pseudo-header among its own, before any regular field.
HeaderFields WithPseudo(std::pair<std::string, std::string> field) {
  HeaderFields f = Head();
  f.insert(f.begin() + 4, std::move(field));
  return f;
}

// --- Reading answers ---

// After a stream's answer: the frames the server still sends on it before it
// answers a PING sent now (nothing it does for the stream can come later).
std::vector<Frame> FramesBeforePingAck(H2Client& client, uint32_t stream) {
  static constexpr std::array<uint8_t, 8> kProbe = {'p', 'r', 'o', 'b', 'e', 0, 0, 1};
  EXPECT_TRUE(client.Send(PingFrame(kProbe)));
  std::vector<Frame> out;
  while (auto f = client.ReadFrame(kWait)) {
    if (f->type == kelm::test::kPing && f->ack() && f->PingData() == kProbe) return out;
    if (f->stream_id == stream) out.push_back(std::move(*f));
  }
  ADD_FAILURE() << "no PING ACK";
  return out;
}

// The decoded response message of a success answer.
void ExpectOkResponse(const CallResult& r) {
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
  CallResult Call(H2Client& client, uint32_t stream, const HeaderFields& fields,
                  std::optional<std::string> data, bool end_stream = true) {
    std::string bytes = client.HeaderBlockFrames(stream, fields, end_stream && !data);
    if (data) bytes += DataFrame(stream, *data, end_stream);
    EXPECT_TRUE(client.Send(bytes));
    return client.ReadStream(stream, kWait);
  }
  CallResult Call(const HeaderFields& fields, std::optional<std::string> data,
                  bool end_stream = true) {
    return Call(*client_, next_stream_ += 2, fields, std::move(data), end_stream);
  }
  CallResult GoodCall(const std::string& version = "0.4.2") {
    return Call(Head(), GrpcMessage(RequestBody(version)));
  }

  RecordingCore impl_;
  RunningServer server_{ServerOptions{}, &impl_};
  std::unique_ptr<H2Client> client_ = server_.ConnectAndSetUp();
  uint32_t next_stream_ = static_cast<uint32_t>(-1);
};

// --- Admission ---

struct AdmissionCase {
  const char* name;
  HeaderFields fields;
  // DATA sent right behind the HEADERS; without it the HEADERS carry
  // END_STREAM unless `open` is set.
  std::optional<std::string> data = std::nullopt;
  bool open = false;             // the client does not end its side
  bool one_byte_frames = false;  // the DATA cut into frames of one byte
  int http_status = 200;
  std::string content_type = "application/grpc";
  int grpc_status = 0;
  Matcher<const std::string&> grpc_message = Eq("");
  bool rst_follows = false;
  // For calls that reach Check: the request it sees, encoded.
  std::optional<std::string> seen_request = std::nullopt;
};

// One call on a fresh connection, answered as the row says.
void ExpectAdmission(const RunningServer& server, RecordingCore& impl, const AdmissionCase& c) {
  impl.TakeCalls();
  auto client = server.ConnectAndSetUp();
  std::string bytes = client->HeaderBlockFrames(1, c.fields, !c.data && !c.open);
  if (c.data && c.one_byte_frames) {
    for (std::size_t i = 0; i < c.data->size(); ++i) {
      bytes += DataFrame(1, c.data->substr(i, 1), !c.open && i + 1 == c.data->size());
    }
  } else if (c.data) {
    bytes += DataFrame(1, *c.data, !c.open);
  }
  ASSERT_TRUE(client->Send(bytes));
  const CallResult r = client->ReadStream(1, kWait);
  ASSERT_TRUE(r.ended) << "closed " << r.closed << ", timed out " << r.timed_out;
  ASSERT_FALSE(r.rst) << "reset with " << r.rst_code;

  if (c.grpc_status == 0) {
    EXPECT_THAT(r.headers,
                ElementsAre(Pair(":status", "200"), Pair("content-type", c.content_type)));
    ExpectOkResponse(r);
    EXPECT_THAT(r.trailers, ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", ""),
                                        Pair("trailer-key", "val")));
  } else {
    // One HEADERS frame, nothing before it on the stream.
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].type, kelm::test::kHeaders);
    EXPECT_THAT(r.trailers, ElementsAre(Pair(":status", std::to_string(c.http_status)),
                                        Pair("content-type", c.content_type),
                                        Pair("grpc-status", std::to_string(c.grpc_status)),
                                        Pair("grpc-message", c.grpc_message)));
  }

  // (type, error code) of what still comes on the stream.
  std::vector<std::pair<int, uint32_t>> after;
  for (const Frame& f : FramesBeforePingAck(*client, 1)) after.emplace_back(f.type, f.ErrorCode());
  std::vector<std::pair<int, uint32_t>> expected_after;
  if (c.rst_follows) expected_after.emplace_back(kelm::test::kRstStream, kelm::test::kNoError);
  EXPECT_EQ(after, expected_after);

  const std::vector<SeenCall> seen = impl.TakeCalls();
  if (c.seen_request) {
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request, *c.seen_request);
  } else {
    EXPECT_TRUE(seen.empty()) << "Check was called";
  }
}

TEST_F(CoreCallsTest, AdmissionTable) {
  const std::string kHostTail = ", both must only have 1 value as per HTTP/2 spec";
  const std::string kOk = GrpcMessage(RequestBody("0.4.2"));
  const std::string kUnmarshal = "grpc: error unmarshalling request: ";
  const AdmissionCase cases[] = {
      // 400, 405, 415: four fields, END_STREAM; RST when the HEADERS left the stream open.
      {.name = "two host fields, no :authority",
       .fields = Add(Drop(Head(), ":authority"), {{"host", "a"}, {"host", "b"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message = Eq("num values of :authority: 0, num values of host: 2" + kHostTail)},
      {.name = "two host fields and :authority, stream left open",
       .fields = Add(Head(), {{"host", "a"}, {"host", "a"}}),
       .open = true,
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message = Eq("num values of :authority: 1, num values of host: 2" + kHostTail),
       .rst_follows = true},
      {.name = "content type grpc-web",
       .fields = Set(Head(), "content-type", "application/grpc-web"),
       .http_status = 415,
       .grpc_status = 3,
       .grpc_message = Eq(R"(invalid gRPC request content-type "application/grpc-web")")},
      {.name = "content type json",
       .fields = Set(Head(), "content-type", "application/json"),
       .http_status = 415,
       .grpc_status = 3,
       .grpc_message = Eq(R"(invalid gRPC request content-type "application/json")")},
      {.name = "content type with upper case",
       .fields = Set(Head(), "content-type", "Application/grpc"),
       .open = true,
       .http_status = 415,
       .grpc_status = 3,
       .grpc_message = Eq(R"(invalid gRPC request content-type "Application/grpc")"),
       .rst_follows = true},
      {.name = "no content type",
       .fields = Drop(Head(), "content-type"),
       .http_status = 415,
       .grpc_status = 3,
       .grpc_message = Eq(R"(invalid gRPC request content-type "")")},
      {.name = "GET",
       .fields = Set(Head(), ":method", "GET"),
       .http_status = 405,
       .grpc_status = 13,
       .grpc_message = Eq(R"(Received a HEADERS frame with :method "GET" which should be POST)")},
      {.name = "GET, answered with the subtype",
       .fields = Set(Set(Head(), ":method", "GET"), "content-type", "application/grpc+proto"),
       .http_status = 405,
       .content_type = "application/grpc+proto",
       .grpc_status = 13,
       .grpc_message = Eq(R"(Received a HEADERS frame with :method "GET" which should be POST)")},
      {.name = "GET, DATA with END_STREAM in the same write: the HEADERS left it open",
       .fields = Set(Head(), ":method", "GET"),
       .data = kOk,
       .http_status = 405,
       .grpc_status = 13,
       .grpc_message = Eq(R"(Received a HEADERS frame with :method "GET" which should be POST)"),
       .rst_follows = true},
      {.name = "GET and a wrong content type: the content type is tested first",
       .fields = Set(Set(Head(), ":method", "GET"), "content-type", "text/plain"),
       .http_status = 415,
       .grpc_status = 3,
       .grpc_message = Eq(R"(invalid gRPC request content-type "text/plain")")},
      {.name = "no :method",
       .fields = Drop(Head(), ":method"),
       .http_status = 405,
       .grpc_status = 13,
       .grpc_message = Eq(R"(Received a HEADERS frame with :method "" which should be POST)")},
      {.name = "grpc-timeout too short",
       .fields = Add(Head(), {{"grpc-timeout", "1"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message =
           Eq(R"(malformed grpc-timeout: transport: timeout string is too short: "1")")},
      {.name = "grpc-timeout too long",
       .fields = Add(Head(), {{"grpc-timeout", "1234567890S"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message =
           Eq(R"(malformed grpc-timeout: transport: timeout string is too long: "1234567890S")")},
      {.name = "grpc-timeout unit unknown",
       .fields = Add(Head(), {{"grpc-timeout", "12x"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message =
           Eq(R"(malformed grpc-timeout: transport: timeout unit is not recognized: "12x")")},
      {.name = "grpc-timeout not a number",
       .fields = Add(Head(), {{"grpc-timeout", "1.5S"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message = StartsWith("malformed grpc-timeout: ")},
      {.name = "bad -bin value, answered with the subtype",
       .fields = Add(Set(Head(), "content-type", "application/grpc+proto"), {{"key-bin", "!!!"}}),
       .http_status = 400,
       .content_type = "application/grpc+proto",
       .grpc_status = 13,
       .grpc_message = StartsWith(R"(malformed binary metadata "!!!" in header "key-bin": )")},
      {.name = "bad timeout, then bad -bin: the -bin is named",
       .fields = Add(Head(), {{"grpc-timeout", "1"}, {"key-bin", "!!!"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message = StartsWith(R"(malformed binary metadata "!!!" in header "key-bin": )")},
      {.name = "bad -bin, then bad timeout: the timeout is named",
       .fields = Add(Head(), {{"key-bin", "!!!"}, {"grpc-timeout", "1"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message =
           Eq(R"(malformed grpc-timeout: transport: timeout string is too short: "1")")},
      {.name = "bad timeout before GET: 400 wins",
       .fields = Add(Set(Head(), ":method", "GET"), {{"grpc-timeout", "1"}}),
       .http_status = 400,
       .grpc_status = 13,
       .grpc_message =
           Eq(R"(malformed grpc-timeout: transport: timeout string is too short: "1")")},

      // 200 refusals: trailers-only; RST when the client has not ended its side.
      {.name = "path with two leading slashes",
       .fields = Head("//core.Core/Check"),
       .grpc_status = 12,
       .grpc_message = Eq("unknown service /core.Core")},
      {.name = "path with a trailing slash",
       .fields = Head("/core.Core/Check/"),
       .grpc_status = 12,
       .grpc_message = Eq("unknown service core.Core/Check")},
      {.name = "empty method part, stream left open",
       .fields = Head("/core.Core/"),
       .open = true,
       .grpc_status = 12,
       .grpc_message = Eq("unknown method  for service core.Core"),
       .rst_follows = true},
      {.name = "method in lower case",
       .fields = Head("/core.Core/check"),
       .grpc_status = 12,
       .grpc_message = Eq("unknown method check for service core.Core")},
      {.name = "path without a service",
       .fields = Head("/Check"),
       .grpc_status = 12,
       .grpc_message = Eq(R"(malformed method name: "/Check")")},
      {.name = "service in lower case, answered with the ;subtype",
       .fields = Set(Head("/core.core/Check"), "content-type", "application/grpc;foo"),
       .content_type = "application/grpc+foo",
       .grpc_status = 12,
       .grpc_message = Eq("unknown service core.core")},
      {.name = "no :path",
       .fields = Drop(Head(), ":path"),
       .grpc_status = 12,
       .grpc_message = Eq(R"(malformed method name: "")")},
      {.name = "non-ASCII method name is percent-encoded",
       .fields = Head("/core.Core/\xC3\xA9t\xC3\xA9"),
       .grpc_status = 12,
       .grpc_message = Eq("unknown method %C3%A9t%C3%A9 for service core.Core")},
      {.name = "percent sign in the method name is encoded",
       .fields = Head("/core.Core/100%"),
       .grpc_status = 12,
       .grpc_message = Eq("unknown method 100%25 for service core.Core")},
      {.name = "a byte of no UTF-8 sequence becomes U+FFFD",
       .fields = Head("/core.Core/a\xFFz"),
       .grpc_status = 12,
       .grpc_message = Eq("unknown method a%EF%BF%BDz for service core.Core")},
      {.name = "grpc-encoding gzip",
       .fields = Add(Head(), {{"grpc-encoding", "gzip"}}),
       .grpc_status = 12,
       .grpc_message = Eq(R"(grpc: Decompressor is not installed for grpc-encoding "gzip")")},
      {.name = "END_STREAM on the HEADERS, no DATA",
       .fields = Head(),
       .grpc_status = 2,
       .grpc_message = Eq("EOF")},
      {.name = "end inside the prefix",
       .fields = Head(),
       .data = Bytes({0, 0, 0}),
       .grpc_status = 2,
       .grpc_message = Eq("unexpected EOF")},
      {.name = "end inside the body",
       .fields = Head(),
       .data = Bytes({0, 0, 0, 0, 7, 0x0A, 0x05}),
       .grpc_status = 2,
       .grpc_message = Eq("unexpected EOF")},
      {.name = "prefix over the limit, answered before any body",
       .fields = Head(),
       .data = Bytes({0, 0, 0x40, 0, 1}),
       .open = true,
       .grpc_status = 8,
       .grpc_message = Eq("grpc: received message larger than max (4194305 vs. 4194304)"),
       .rst_follows = true},
      {.name = "compressed flag 1",
       .fields = Head(),
       .data = GrpcMessage(RequestBody("0.4.2"), 1),
       .grpc_status = 13,
       .grpc_message = Eq("grpc: compressed flag set with identity or empty encoding")},
      {.name = "compressed flag 2",
       .fields = Head(),
       .data = GrpcMessage(RequestBody("0.4.2"), 2),
       .grpc_status = 13,
       .grpc_message = Eq("grpc: received unexpected payload format 2")},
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
      {.name = "deadline passes while waiting for the message",
       .fields = Add(Head(), {{"grpc-timeout", "100m"}}),
       .open = true,
       .grpc_status = 4,
       .grpc_message = Eq("context deadline exceeded"),
       .rst_follows = true},

      // Calls that reach Check.
      {.name = "path without the leading slash",
       .fields = Head("core.Core/Check"),
       .data = kOk,
       .seen_request = RequestBody("0.4.2")},
      {.name = "zero-length message",
       .fields = Head(),
       .data = GrpcMessage(""),
       .seen_request = ""},
      {.name = "unknown field is kept",
       .fields = Head(),
       .data = GrpcMessage(Bytes({0x0A, 0x01, 'a', 0x78, 0x01})),
       .seen_request = Bytes({0x0A, 0x01, 'a', 0x78, 0x01})},
      {.name = "subtype proto is echoed",
       .fields = Set(Head(), "content-type", "application/grpc+proto"),
       .data = kOk,
       .content_type = "application/grpc+proto",
       .seen_request = RequestBody("0.4.2")},
      {.name = "any subtype decodes the same",
       .fields = Set(Head(), "content-type", "application/grpc+json"),
       .data = kOk,
       .content_type = "application/grpc+json",
       .seen_request = RequestBody("0.4.2")},
      {.name = "grpc-encoding identity",
       .fields = Add(Head(), {{"grpc-encoding", "identity"}}),
       .data = kOk,
       .seen_request = RequestBody("0.4.2")},
      {.name = "message in DATA frames of one byte",
       .fields = Head(),
       .data = kOk,
       .one_byte_frames = true,
       .seen_request = RequestBody("0.4.2")},
  };

  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAdmission(server_, impl_, c);
  }
}

// --- Answers of calls that reach Check ---

TEST_F(CoreCallsTest, SuccessFramesToTheByte) {
  const CallResult r = Call(Add(Head(), {{"version", "2.0.1"}}),
                            GrpcMessage(Bytes({0x0A, 0x05, '0', '.', '4', '.', '2'})));
  ASSERT_EQ(r.frames.size(), 3u);
  const Frame& headers = r.frames[0];
  EXPECT_EQ(headers.type, kelm::test::kHeaders);
  EXPECT_FALSE(headers.end_stream());
  EXPECT_THAT(headers.fields,
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc")));
  const Frame& data = r.frames[1];
  EXPECT_EQ(data.type, kelm::test::kData);
  EXPECT_FALSE(data.end_stream());
  EXPECT_EQ(data.payload, Bytes({0, 0, 0, 0, 6, 0x08, 0x01, 0x12, 0x02, 0x6F, 0x6B}));
  const Frame& trailers = r.frames[2];
  EXPECT_EQ(trailers.type, kelm::test::kHeaders);
  EXPECT_TRUE(trailers.end_stream());
  EXPECT_THAT(trailers.fields, ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", ""),
                                           Pair("trailer-key", "val")));

  const std::vector<SeenCall> seen = impl_.TakeCalls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, RequestBody("0.4.2"));
  EXPECT_THAT(seen[0].metadata.Get("version"), ElementsAre("2.0.1"));
}

TEST_F(CoreCallsTest, DefaultBaseAnswersUnimplemented) {
  core::UnimplementedCoreServer bare;
  RunningServer server(ServerOptions{}, &bare);
  auto client = server.ConnectAndSetUp();
  const CallResult r = Call(*client, 1, Head(), GrpcMessage(RequestBody("1")));
  ASSERT_TRUE(r.ended);
  EXPECT_TRUE(r.data.empty());
  EXPECT_THAT(
      r.trailers,
      ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc"),
                  Pair("grpc-status", "12"), Pair("grpc-message", "method Check not implemented")));
}

TEST_F(CoreCallsTest, TrailersMergeAfterStatusWithAnyOutcome) {
  struct Case {
    const char* name;
    Status result;  // what Check returns after adding to the trailer
    HeaderFields expected;
  };
  const Case cases[] = {
      {"success",
       Status::Ok(),
       {{"grpc-status", "0"},
        {"grpc-message", ""},
        {"trailer-key", "val"},
        {"trailer-key", "val2"},
        {"x-later", "1"}}},
      {"failure",
       Status(kelm::Code::kInternal, "50% bad"),
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"grpc-status", "13"},
        {"grpc-message", "50%25 bad"},
        {"trailer-key", "val"},
        {"trailer-key", "val2"},
        {"x-later", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl_.SetHook([&c](CallContext& ctx) {
      EXPECT_TRUE(
          ctx.SetTrailer(Metadata::FromPairs({{"x-later", "1"}, {"trailer-key", "val2"}})).ok());
      return c.result;
    });
    const CallResult r = GoodCall();
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.trailers, c.expected);
    EXPECT_EQ(r.data.empty(), !c.result.ok());
  }
  impl_.SetHook(nullptr);
}

TEST_F(CoreCallsTest, MetadataSeenByCheck) {
  struct Case {
    const char* name;
    HeaderFields fields;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // the whole set
  };
  const HeaderFields reserved = {{"user-agent", "ua/1"},        {"grpc-timeout", "10S"},
                                 {"grpc-encoding", "identity"}, {"grpc-message", "m"},
                                 {"grpc-status", "0"},          {"grpc-message-type", "t"}};
  const Case cases[] = {
      {"reserved fields, repeats and commas",
       Add(Add(Head(), reserved), {{"x-rep", "a"},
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
       Add(Drop(Head(), ":authority"), {{"host", "h:1"}}),
       {{":authority", {"h:1"}}, {"content-type", {"application/grpc"}}}},
      {"no fields of the client's own",
       Drop(Head(), ":authority"),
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
    EXPECT_EQ(md.size(), c.expected.size()) << "keys beyond the expected ones";
  }
}

TEST_F(CoreCallsTest, DeadlineFromGrpcTimeout) {
  // Counted from the arrival of the HEADERS, which lies between sending and the answer.
  const auto sent = std::chrono::steady_clock::now();
  CallResult r = Call(Add(Head(), {{"grpc-timeout", "2S"}}), GrpcMessage(RequestBody("v")));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
  std::vector<SeenCall> seen = impl_.TakeCalls();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].deadline.has_value());
  EXPECT_GE(*seen[0].deadline, sent + 2s);
  EXPECT_LE(*seen[0].deadline, answered + 2s);

  r = GoodCall();
  seen = impl_.TakeCalls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].deadline.has_value()) << "a deadline without grpc-timeout";
}

TEST_F(CoreCallsTest, HugeTimeoutIsNoDeadlineInThePast) {
  // Hours past what a time point can hold stand for the longest duration.
  for (const char* timeout : {"2562047H", "99999999H"}) {
    SCOPED_TRACE(timeout);
    const uint32_t stream = next_stream_ += 2;
    ASSERT_TRUE(client_->Send(
        client_->HeadersFrame(stream, Add(Head(), {{"grpc-timeout", timeout}}), false)));
    std::this_thread::sleep_for(100ms);  // the call waits for its message meanwhile
    ASSERT_TRUE(client_->Send(DataFrame(stream, GrpcMessage(RequestBody("v")), true)));
    const CallResult r = client_->ReadStream(stream, kWait);
    EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0")
        << FindField(r.trailers, "grpc-message").value_or("");
    const std::vector<SeenCall> seen = impl_.TakeCalls();
    ASSERT_EQ(seen.size(), 1u);
    if (seen[0].deadline) {
      EXPECT_GT(*seen[0].deadline, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
    }
  }
}

TEST_F(CoreCallsTest, OneMessagePerCallAndLateDataDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> data_frames;  // the last ends the stream
  };
  const std::string first = GrpcMessage(RequestBody("first"));
  const std::string second = GrpcMessage(RequestBody("second"));
  const Case cases[] = {
      {"two messages in one DATA frame", {first + second}},
      {"second message in a later DATA frame", {first, second}},
      {"trailing bytes that are no message", {first, Bytes({1, 2, 3})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t stream = next_stream_ += 2;
    std::string bytes = client_->HeadersFrame(stream, Head(), false);
    for (std::size_t i = 0; i < c.data_frames.size(); ++i) {
      bytes += DataFrame(stream, c.data_frames[i], i + 1 == c.data_frames.size());
    }
    ASSERT_TRUE(client_->Send(bytes));
    const CallResult r = client_->ReadStream(stream, kWait);
    EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
    ExpectOkResponse(r);
    const std::vector<SeenCall> seen = impl_.TakeCalls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request, RequestBody("first"));
  }

  // A refused call whose client goes on sending: the data is dropped and
  // the connection serves the next call.
  const uint32_t stream = next_stream_ += 2;
  ASSERT_TRUE(client_->Send(client_->HeadersFrame(stream, Head("/core.Core/Nope"), false)));
  const CallResult refused = client_->ReadStream(stream, kWait);
  EXPECT_EQ(FindField(refused.trailers, "grpc-status"), "12");
  ASSERT_TRUE(client_->Send(DataFrame(stream, first, true)));
  const CallResult next = GoodCall();
  EXPECT_EQ(FindField(next.trailers, "grpc-status"), "0");
  EXPECT_EQ(impl_.TakeCalls().size(), 1u) << "the dropped data reached Check";
}

TEST_F(CoreCallsTest, ClientResetBeforeTheMessage) {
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
    const uint32_t stream = next_stream_ += 2;
    ASSERT_TRUE(client_->Send(client_->HeadersFrame(stream, c.fields, false) +
                              kelm::test::RstStreamFrame(stream, kelm::test::kCancel)));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(FramesBeforePingAck(*client_, stream).empty()) << "frames after the reset";
    EXPECT_TRUE(impl_.TakeCalls().empty());
  }
  const CallResult next = GoodCall();
  EXPECT_EQ(FindField(next.trailers, "grpc-status"), "0");
}

// --- HTTP/2 itself ---

TEST_F(CoreCallsTest, MalformedRequestsAreResetWithoutStatus) {
  struct Case {
    const char* name;
    HeaderFields fields;
  };
  const Case cases[] = {
      {"upper-case field name", Add(Head(), {{"X-Upper", "1"}})},
      {"control character in a value", Add(Head(), {{"x-c", "a\x01z"}})},
      {"DEL in a value", Add(Head(), {{"x-c", "a\x7Fz"}})},
      {"line feed in a value", Add(Head(), {{"x-c", "a\nz"}})},
      {"control character in :path", Head("/core.Core/Check\x01")},
      {"empty field name", Add(Head(), {{"", "v"}})},
      {":path twice", WithPseudo({":path", "/core.Core/Check"})},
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
    auto client = server_.ConnectAndSetUp();
    const CallResult r = Call(*client, 1, c.fields, GrpcMessage(RequestBody("v")));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.rst);
    EXPECT_EQ(r.rst_code, kelm::test::kProtocolError);
    EXPECT_TRUE(impl_.TakeCalls().empty());
    // Only the stream is refused: the connection serves the next call.
    const CallResult next = Call(*client, 3, Head(), GrpcMessage(RequestBody("v")));
    EXPECT_EQ(FindField(next.trailers, "grpc-status"), "0");
    impl_.TakeCalls();
  }
}

TEST_F(CoreCallsTest, BadStreamIdsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint32_t> streams;  // calls in order; the last is the bad one
    uint32_t last_stream;           // in the GOAWAY
  };
  const Case cases[] = {
      {"even stream id", {2}, 0},
      {"id below one opened before", {3, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server_.ConnectAndSetUp();
    for (std::size_t i = 0; i + 1 < c.streams.size(); ++i) {
      const CallResult r = Call(*client, c.streams[i], Head(), GrpcMessage(RequestBody("v")));
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
    }
    ASSERT_TRUE(client->Send(client->HeadersFrame(c.streams.back(), Head(), true)));
    std::optional<Frame> goaway;
    while (auto f = client->ReadFrame(kWait)) {
      EXPECT_NE(f->stream_id, c.streams.back()) << "answered on the bad stream";
      if (f->type == kelm::test::kGoaway) {
        goaway = std::move(f);
        break;
      }
    }
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->ErrorCode(), kelm::test::kProtocolError);
    EXPECT_EQ(goaway->GoawayLastStream(), c.last_stream);
    EXPECT_TRUE(client->WaitClosed(kWait));
    impl_.TakeCalls();
  }
}

TEST(CoreCallsLimitsTest, HeaderListLimitCountsNamePlusValuePlus32) {
  RecordingCore impl;
  ServerOptions options;
  options.max_header_list_bytes = 4096;
  RunningServer server(options, &impl);

  // Pad the list to the limit exactly, then one byte over it.
  std::size_t base = 0;
  for (const auto& [n, v] : Head()) base += n.size() + v.size() + 32;
  const std::string pad_name = "x-pad";
  const std::size_t pad_value = 4096 - base - pad_name.size() - 32;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra == 0 ? "at the limit" : "one over");
    auto client = server.ConnectAndSetUp();
    const HeaderFields fields = Add(Head(), {{pad_name, std::string(pad_value + extra, 'p')}});
    ASSERT_TRUE(client->Send(client->HeaderBlockFrames(1, fields, false) +
                             DataFrame(1, GrpcMessage(RequestBody("v")), true)));
    const CallResult r = client->ReadStream(1, kWait);
    ASSERT_TRUE(r.ended);
    if (extra == 0) {
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
      EXPECT_EQ(impl.TakeCalls().size(), 1u);
    } else {
      EXPECT_TRUE(r.rst);
      EXPECT_TRUE(r.headers.empty() && r.trailers.empty()) << "answered with a header block";
      EXPECT_TRUE(impl.TakeCalls().empty()) << "Check was called";
    }
  }
}

TEST(CoreCallsLimitsTest, ResponseOverTheSendLimitIsResourceExhausted) {
  // The response of Check is 6 bytes: at a limit of 6 it goes, at 5 it does not.
  for (const uint32_t limit : {6u, 5u}) {
    SCOPED_TRACE(limit);
    RecordingCore impl;
    ServerOptions options;
    options.max_send_message_bytes = limit;
    RunningServer server(options, &impl);
    auto client = server.ConnectAndSetUp();
    ASSERT_TRUE(client->Send(client->HeadersFrame(1, Head(), false) +
                             DataFrame(1, GrpcMessage(RequestBody("v")), true)));
    const CallResult r = client->ReadStream(1, kWait);
    ASSERT_TRUE(r.ended);
    if (limit == 6) {
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
      EXPECT_EQ(r.data.size(), 11u);
    } else {
      EXPECT_TRUE(r.headers.empty()) << "not a trailers-only answer";
      EXPECT_TRUE(r.data.empty());
      EXPECT_EQ(FindField(r.trailers, "grpc-status"), "8");
      EXPECT_EQ(FindField(r.trailers, "grpc-message"),
                "grpc: trying to send message larger than max (6 vs. 5)");
      EXPECT_EQ(FindField(r.trailers, "trailer-key"), "val");
    }
  }
}

TEST_F(CoreCallsTest, LargeHeaderBlockInContinuations) {
  // About 250 KiB of metadata, each value under the 64 KiB a single field may hold.
  HeaderFields fields = Head();
  std::vector<std::string> values;
  for (int i = 0; i < 5; ++i) {
    std::string v(50 * 1024, '\0');
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>('!' + (k * 7 + i) % 90);
    fields.emplace_back("x-big-" + std::to_string(i), v);
    values.push_back(std::move(v));
  }
  const std::string block = client_->HeaderBlockFrames(1, fields, false, 16384);
  ASSERT_GT(block.size(), 8u * 16384) << "the block should need many CONTINUATIONs";
  ASSERT_TRUE(client_->Send(block + DataFrame(1, GrpcMessage(RequestBody("v")), true)));
  const CallResult r = client_->ReadStream(1, kWait);
  EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
  const std::vector<SeenCall> seen = impl_.TakeCalls();
  ASSERT_EQ(seen.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(seen[0].metadata.Get("x-big-" + std::to_string(i)), ElementsAre(values[i]));
  }
}

}  // namespace
