#include "rpc/http2/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;

class OneMethod : public MethodRegistry {
 public:
  ResolvedMethod Resolve(std::string_view service, std::string_view method) const override {
    if (service != "core.Core") return {};
    return {this, method == "Check" ? this : nullptr};
  }
};

// A request head: the usual pseudo-headers and content type (nullptr leaves
// one out), then the extra fields in order.
struct Req {
  const char* method = "POST";
  const char* path = "/core.Core/Check";
  const char* authority = "localhost:50051";
  const char* content_type = "application/grpc";
  std::vector<HeaderField> extra = {};
};

RequestHead Build(const Req& r) {
  RequestHead head;
  auto add = [&](const char* name, const char* value) {
    if (value != nullptr) head.fields.push_back({name, value});
  };
  add(":method", r.method);
  add(":scheme", "http");
  add(":path", r.path);
  add(":authority", r.authority);
  add("content-type", r.content_type);
  head.fields.insert(head.fields.end(), r.extra.begin(), r.extra.end());
  return head;
}

struct RefusedCase {
  std::string name;
  Req req;
  int http_status;
  Code code;
  std::string message;
  std::string content_type = "application/grpc";
};

TEST(AdmitTest, RefusalsInRowOrder) {
  const std::string kHost = ", both must only have 1 value as per HTTP/2 spec";
  const RefusedCase cases[] = {
      // More than one host.
      {"two hosts, no :authority",
       {.authority = nullptr, .extra = {{"host", "a"}, {"host", "b"}}},
       400,
       Code::kInternal,
       "num values of :authority: 0, num values of host: 2" + kHost},
      {"two hosts and :authority",
       {.extra = {{"host", "a"}, {"host", "a"}}},
       400,
       Code::kInternal,
       "num values of :authority: 1, num values of host: 2" + kHost},
      {"two :authority",
       {.extra = {{":authority", "b"}}},
       400,
       Code::kInternal,
       "num values of :authority: 2, num values of host: 0" + kHost},
      {"host row comes before content type",
       {.content_type = "application/json", .extra = {{"host", "a"}, {"host", "b"}}},
       400,
       Code::kInternal,
       "num values of :authority: 1, num values of host: 2" + kHost},
      {"host row answers with the subtype",
       {.content_type = "application/grpc+proto", .extra = {{"host", "a"}, {"host", "b"}}},
       400,
       Code::kInternal,
       "num values of :authority: 1, num values of host: 2" + kHost,
       "application/grpc+proto"},

      // Content type, compared exactly.
      {"grpc-web",
       {.content_type = "application/grpc-web"},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "application/grpc-web")"},
      {"json",
       {.content_type = "application/json"},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "application/json")"},
      {"letter case",
       {.content_type = "Application/grpc"},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "Application/grpc")"},
      {"prefix only",
       {.content_type = "application/grp"},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "application/grp")"},
      {"no content type",
       {.content_type = nullptr},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "")"},
      {"the last of several is quoted",
       {.content_type = "text/plain", .extra = {{"content-type", "application/json"}}},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "application/json")"},
      {"quoted with escapes",
       {.content_type = "a\"b\\c\td"},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "a\"b\\c\td")"},
      {"GET with a wrong content type",
       {.method = "GET", .content_type = "application/json"},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "application/json")"},
      {"content type before grpc-timeout",
       {.content_type = "application/json", .extra = {{"grpc-timeout", "1"}}},
       415,
       Code::kInvalidArgument,
       R"(invalid gRPC request content-type "application/json")"},

      // Malformed grpc-timeout and -bin values; the last one names the message.
      {"timeout too short",
       {.extra = {{"grpc-timeout", "1"}}},
       400,
       Code::kInternal,
       R"(malformed grpc-timeout: transport: timeout string is too short: "1")"},
      {"timeout not a number",
       {.extra = {{"grpc-timeout", "1xS"}}},
       400,
       Code::kInternal,
       R"(malformed grpc-timeout: timeout value is not a decimal integer: "1x")"},
      {"bad -bin",
       {.extra = {{"trace-bin", "a!=="}}},
       400,
       Code::kInternal,
       R"(malformed binary metadata "a!==" in header "trace-bin": illegal base64 data at input byte 1)"},
      {"-bin then timeout",
       {.extra = {{"x-bin", "!"}, {"grpc-timeout", "9"}}},
       400,
       Code::kInternal,
       R"(malformed grpc-timeout: transport: timeout string is too short: "9")"},
      {"timeout then -bin",
       {.extra = {{"grpc-timeout", "9"}, {"x-bin", "AB=="}}},
       400,
       Code::kInternal,
       R"(malformed binary metadata "AB==" in header "x-bin": illegal base64 data at input byte 1)"},
      {"a later good timeout does not excuse a bad one",
       {.extra = {{"grpc-timeout", "1"}, {"grpc-timeout", "1S"}}},
       400,
       Code::kInternal,
       R"(malformed grpc-timeout: transport: timeout string is too short: "1")"},
      {"timeout before :method",
       {.method = "GET", .extra = {{"grpc-timeout", "1"}}},
       400,
       Code::kInternal,
       R"(malformed grpc-timeout: transport: timeout string is too short: "1")"},

      // :method.
      {"GET",
       {.method = "GET"},
       405,
       Code::kInternal,
       R"(Received a HEADERS frame with :method "GET" which should be POST)"},
      {"lower-case post",
       {.method = "post"},
       405,
       Code::kInternal,
       R"(Received a HEADERS frame with :method "post" which should be POST)"},
      {"no :method",
       {.method = nullptr},
       405,
       Code::kInternal,
       R"(Received a HEADERS frame with :method "" which should be POST)"},
      {":method before :path",
       {.method = "PUT", .path = "/Check"},
       405,
       Code::kInternal,
       R"(Received a HEADERS frame with :method "PUT" which should be POST)"},
      {"405 answers with the subtype",
       {.method = "GET", .content_type = "application/grpc;x=1"},
       405,
       Code::kInternal,
       R"(Received a HEADERS frame with :method "GET" which should be POST)",
       "application/grpc+x=1"},

      // :path.
      {"no slash after the leading one",
       {.path = "/Check"},
       200,
       Code::kUnimplemented,
       R"(malformed method name: "/Check")"},
      {"root only", {.path = "/"}, 200, Code::kUnimplemented, R"(malformed method name: "/")"},
      {"no :path", {.path = nullptr}, 200, Code::kUnimplemented, R"(malformed method name: "")"},
      {"doubled leading slash",
       {.path = "//core.Core/Check"},
       200,
       Code::kUnimplemented,
       "unknown service /core.Core"},
      {"trailing slash",
       {.path = "/core.Core/Check/"},
       200,
       Code::kUnimplemented,
       "unknown service core.Core/Check"},
      {"service letter case",
       {.path = "/core.core/Check"},
       200,
       Code::kUnimplemented,
       "unknown service core.core"},
      {"method letter case",
       {.path = "/core.Core/check"},
       200,
       Code::kUnimplemented,
       "unknown method check for service core.Core"},
      {"empty method",
       {.path = "/core.Core/"},
       200,
       Code::kUnimplemented,
       "unknown method  for service core.Core"},
      {"unknown method before encoding",
       {.path = "/core.Core/check", .extra = {{"grpc-encoding", "gzip"}}},
       200,
       Code::kUnimplemented,
       "unknown method check for service core.Core"},

      // grpc-encoding.
      {"gzip",
       {.extra = {{"grpc-encoding", "gzip"}}},
       200,
       Code::kUnimplemented,
       R"(grpc: Decompressor is not installed for grpc-encoding "gzip")"},
      {"Identity",
       {.extra = {{"grpc-encoding", "Identity"}}},
       200,
       Code::kUnimplemented,
       R"(grpc: Decompressor is not installed for grpc-encoding "Identity")"},
      {"the last encoding counts",
       {.extra = {{"grpc-encoding", "identity"}, {"grpc-encoding", "br"}}},
       200,
       Code::kUnimplemented,
       R"(grpc: Decompressor is not installed for grpc-encoding "br")"},
  };
  const OneMethod registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Admit(Build(c.req), registry);
    const auto* refused = std::get_if<Refused>(&result);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->http_status, c.http_status);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(refused->content_type, c.content_type);
  }
}

struct AdmittedCase {
  std::string name;
  Req req;
  std::string content_type = "application/grpc";
  std::optional<std::chrono::nanoseconds> timeout = {};
};

TEST(AdmitTest, AdmitsGrpcRequests) {
  const AdmittedCase cases[] = {
      {"plain", {}},
      {"path without the leading slash", {.path = "core.Core/Check"}},
      {"proto subtype", {.content_type = "application/grpc+proto"}, "application/grpc+proto"},
      {"other subtype", {.content_type = "application/grpc+json"}, "application/grpc+json"},
      {"';' subtype", {.content_type = "application/grpc;codec=x"}, "application/grpc+codec=x"},
      {"empty subtype", {.content_type = "application/grpc+"}},
      {"one good content type among others",
       {.content_type = "application/json",
        .extra = {{"content-type", "application/grpc+a"}, {"content-type", "text/plain"}}},
       "application/grpc+a"},
      {"the last good content type names the subtype",
       {.content_type = "application/grpc+a", .extra = {{"content-type", "application/grpc+b"}}},
       "application/grpc+b"},
      {"timeout", {.extra = {{"grpc-timeout", "5S"}}}, "application/grpc", 5s},
      {"negative timeout", {.extra = {{"grpc-timeout", "-1m"}}}, "application/grpc", -1ms},
      {"the last timeout counts",
       {.extra = {{"grpc-timeout", "1S"}, {"grpc-timeout", "2m"}}},
       "application/grpc",
       2ms},
      {"identity encoding", {.extra = {{"grpc-encoding", "identity"}}}},
      {"empty encoding", {.extra = {{"grpc-encoding", ""}}}},
      {"one host", {.authority = nullptr, .extra = {{"host", "h"}}}},
  };
  const OneMethod registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Admit(Build(c.req), registry);
    const auto* admitted = std::get_if<Admitted>(&result);
    ASSERT_NE(admitted, nullptr) << std::get<Refused>(result).message;
    EXPECT_EQ(admitted->service, "core.Core");
    EXPECT_EQ(admitted->method, "Check");
    EXPECT_EQ(admitted->content_type, c.content_type);
    EXPECT_EQ(admitted->timeout, c.timeout);
  }
}

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct MetadataCase {
  std::string name;
  Req req;
  Entries want;
};

TEST(AdmitTest, BuildsIncomingMetadata) {
  const MetadataCase cases[] = {
      {"the bare request",
       {},
       {{":authority", {"localhost:50051"}}, {"content-type", {"application/grpc"}}}},
      {"reserved fields stay out, others enter in order",
       {.extra = {{"te", "trailers"},
                  {"user-agent", "grpc-python/1.51.1"},
                  {"grpc-timeout", "1S"},
                  {"version", "a"},
                  {"grpc-encoding", "identity"},
                  {"grpc-accept-encoding", "identity,deflate,gzip"},
                  {"grpc-message", "m"},
                  {"grpc-status", "0"},
                  {"grpc-message-type", "t"},
                  {"version", "b,c"},
                  {"version", ""}}},
       {{":authority", {"localhost:50051"}},
        {"content-type", {"application/grpc"}},
        {"user-agent", {"grpc-python/1.51.1"}},
        {"version", {"a", "b,c", ""}},
        {"grpc-accept-encoding", {"identity,deflate,gzip"}}}},
      {"host is filed under :authority when there is none",
       {.authority = nullptr, .extra = {{"host", "example:1"}}},
       {{"content-type", {"application/grpc"}}, {":authority", {"example:1"}}}},
      {"host is dropped beside :authority",
       {.extra = {{"host", "example:1"}}},
       {{":authority", {"localhost:50051"}}, {"content-type", {"application/grpc"}}}},
      {"every content-type value enters",
       {.content_type = "application/json", .extra = {{"content-type", "application/grpc"}}},
       {{":authority", {"localhost:50051"}},
        {"content-type", {"application/json", "application/grpc"}}}},
      {"-bin values are stored decoded",
       {.authority = nullptr,
        .extra = {{"trace-bin", "AAE="}, {"trace-bin", "AAE"}, {"empty-bin", ""}}},
       {{"content-type", {"application/grpc"}},
        {"trace-bin", {std::string("\0\1", 2), std::string("\0\1", 2)}},
        {"empty-bin", {""}}}},
  };
  const OneMethod registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Admit(Build(c.req), registry);
    const auto* admitted = std::get_if<Admitted>(&result);
    ASSERT_NE(admitted, nullptr) << std::get<Refused>(result).message;
    Entries got;
    for (const auto& [key, values] : admitted->metadata) {
      got.emplace_back(key, std::vector<std::string>(values.begin(), values.end()));
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kelm::rpc::http2

namespace kelm::rpc::http2 {
namespace {

TEST(WellFormedRequestFieldTest, FollowsTheHttp2FieldRules) {
  const RequestHead pseudo_only{{{":method", "POST"}, {":path", "/a/b"}}};
  const RequestHead with_regular{{{":method", "POST"}, {"x-a", "1"}}};
  struct Case {
    const char* name;
    const RequestHead& head;
    std::string field_name, value;
    bool ok;
  };
  const RequestHead empty;
  const Case cases[] = {
      {"a regular field", with_regular, "x-b", "v\tw", true},
      {"a pseudo-header first", empty, ":scheme", "http", true},
      {"a pseudo-header after pseudo-headers", pseudo_only, ":authority", "x", true},
      {"an unknown pseudo-header", pseudo_only, ":status", "200", false},
      {"a pseudo-header twice", pseudo_only, ":path", "/c/d", false},
      {"a pseudo-header after a regular field", with_regular, ":path", "/a/b", false},
      {"an upper-case name", with_regular, "X-B", "v", false},
      {"an empty name", with_regular, "", "v", false},
      {"a space in a name", with_regular, "x b", "v", false},
      {"CR in a value", with_regular, "x-b", "a\rb", false},
      {"LF in a pseudo-header value", pseudo_only, ":authority", "a\nb", false},
      {"NUL in a value", with_regular, "x-b", std::string("a\0b", 3), false},
      {"connection-specific", with_regular, "connection", "close", false},
      {"transfer-encoding", with_regular, "transfer-encoding", "chunked", false},
      {"te: trailers", with_regular, "te", "trailers", true},
      {"te other than trailers", with_regular, "te", "gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsWellFormedRequestField(c.head, c.field_name, c.value), c.ok);
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
