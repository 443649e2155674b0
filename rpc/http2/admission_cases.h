// The admission cases, one table judged at two layers: admission_test.cc runs
// each row through Admit, session_answers_test.cc through a session, to the
// bytes of the answer. A row added here is caught at both.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status.h"
#include "rpc/http2/request_fields.h"
#include "rpc/metadata.h"

namespace kelm::rpc::http2::cases {

// The one method both layers' registries serve.
inline constexpr std::string_view kService = "test.Echo";
// Names match byte for byte: the rows asking for "/test.echo/Say" and "/test.Echo/say" expect an
// unknown service and an unknown method. The default path of Req and several expected messages
// spell both names out, so a rename has to touch those too.
inline constexpr std::string_view kMethod = "Say";

// A request head: the usual fields (nullptr leaves one out), then `extra` in order.
struct Req {
  const char* method = "POST";
  // Splits into kService and kMethod, so a row that leaves it alone gets past the path and
  // registry checks. One leading slash is dropped if present, then the last slash splits:
  // "/test.Echo/Say/" expects unknown service "test.Echo/Say", "//test.Echo/Say" expects unknown
  // service "/test.Echo", and "/Say" has no slash left to split at.
  const char* path = "/test.Echo/Say";
  // Set to null by rows that need "host" to stand in for it. One host beside the default value is
  // dropped; two hosts are refused whether or not this is present.
  const char* authority = "localhost";
  // Comes before any further content type in `extra`, so a row that lists several puts the first
  // one here. With "application/grpc+a" here and "application/grpc+b" in `extra`, the answer is
  // expected to carry "+b".
  const char* content_type = "application/grpc";
  // Comes after the usual fields, so a name repeated here is the later of the two, which matters
  // where the last value decides. A pseudo-header here lands behind regular fields; the "two
  // :authority" row does that and is marked malformed.
  std::vector<HeaderField> extra = {};
};

// Builds a fresh list on each call, because admission moves the strings out of the head it is
// given. A caller that admits the same row twice, as admission_test.cc does, calls this twice.
inline std::vector<HeaderField> Fields(const Req& r) {
  std::vector<HeaderField> fields;
  // The pointer is tested, not the text: "" would still be sent as a field with an empty value.
  // The test has to come first, since a string may not be built from a null pointer.
  auto add = [&](const char* name, const char* value) {
    if (value != nullptr) fields.push_back({name, value});
  };
  // Pseudo-headers go first, as HTTP/2 requires. The order also shows in the results: the bare
  // request expects ":authority" ahead of "content-type" in its metadata.
  add(":method", r.method);
  add(":scheme", "http");
  add(":path", r.path);
  add(":authority", r.authority);
  // Present in each head built here yet absent from each metadata list the table expects, which is
  // how the rows check that this reserved field is kept out.
  add("te", "trailers");
  add("content-type", r.content_type);
  fields.insert(fields.end(), r.extra.begin(), r.extra.end());
  return fields;
}

// What a refused row expects. Rows fill it by position, so the order of the members matters: a
// fourth argument, where given, is the content type.
struct Refusal {
  int http_status;
  Code code;
  std::string message;  // printable, so the answer carries it as it is
  // The default fits requests that named no subtype, including those whose content type was itself
  // refused. A row with a subtype has to state it, joined by '+': "application/grpc;x=1" in the
  // request becomes "application/grpc+x=1" in the answer.
  std::string content_type = "application/grpc";
};

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What an admitted row expects. The service and method are not listed because there is one method
// to reach; the test checks them against kService and kMethod. Rows such as Admission{kGrpcProto}
// fill the first member by position, so content_type has to stay first.
struct Admission {
  std::string content_type = "application/grpc";
  // Unset means that no timeout may come out, not that it goes unchecked. Rows give the decoded
  // duration: "5S" is 5 seconds, "-1m" is minus 1 millisecond, and of "1S" then "2m" the 2
  // milliseconds count.
  std::optional<std::chrono::nanoseconds> timeout = std::nullopt;
  // Unset means the metadata is not compared with a list, so a row about something else need not
  // spell it out. An empty list would be a different claim: that no metadata enters.
  std::optional<Entries> metadata = std::nullopt;  // the incoming metadata, in order
};

// One row: a head to build and the outcome it must have. Rows leave `malformed` at false unless
// framing stops the head before admission. Admission called directly is still expected to answer
// such a row with the refusal in `want`.
struct AdmissionCase {
  std::string name;
  Req req;
  std::variant<Refusal, Admission> want;
  // HTTP/2 framing refuses the head first: the session resets the stream.
  bool malformed = false;
};

// The incoming metadata as Admission::metadata lists it.
inline Entries EntriesOf(const Metadata& metadata) {
  // One entry per key, in the order the metadata yields them, with repeated fields gathered under
  // their key: "version" sent as "a", "b,c" and "" gives one entry of three values. The comma
  // splits nothing, and the empty value counts.
  Entries entries;
  for (const auto& [key, values] : metadata) {
    // Owned copies, so the result does not depend on the metadata living on. Values may hold zero
    // bytes: "AAE=" decodes to the bytes 0 and 1, and both have to reach the comparison.
    entries.emplace_back(key, std::vector<std::string>(values.begin(), values.end()));
  }
  return entries;
}

// The common tail of the host messages, after the two counts. It is a std::string so that adding
// it to a literal builds a string. It and the strings below are defined ahead of the table, which
// copies them while it is initialised and would otherwise read them too early.
inline const std::string kHost = ", both must only have 1 value as per HTTP/2 spec";
// A timeout needs a number and a unit, and the single character "1" cannot hold both. The message
// quotes the value, so this fits just the rows whose deciding fault is a grpc-timeout of "1".
inline const std::string kShortTimeout =
    R"(malformed grpc-timeout: transport: timeout string is too short: "1")";
// Quotes the method as received, so it serves the rows that send "GET"; "post", "PUT" and a
// missing method have messages of their own.
inline const std::string kGet =
    R"(Received a HEADERS frame with :method "GET" which should be POST)";
inline const std::string kGrpcProto = "application/grpc+proto";

// In the order of admission.h's table, then the calls it admits.
inline const std::vector<AdmissionCase> kAdmissionCases = {
    // 1. More than one host.
    {"two hosts, no :authority",
     {.authority = nullptr, .extra = {{"host", "a"}, {"host", "b"}}},
     Refusal{400, Code::kInternal, "num values of :authority: 0, num values of host: 2" + kHost}},
    {"two hosts and :authority",
     {.extra = {{"host", "a"}, {"host", "a"}}},
     Refusal{400, Code::kInternal, "num values of :authority: 1, num values of host: 2" + kHost}},
    {"two :authority",
     {.extra = {{":authority", "b"}}},
     Refusal{400, Code::kInternal, "num values of :authority: 2, num values of host: 0" + kHost},
     true},
    {"host row comes before content type",
     {.content_type = "application/json", .extra = {{"host", "a"}, {"host", "b"}}},
     Refusal{400, Code::kInternal, "num values of :authority: 1, num values of host: 2" + kHost}},
    {"host row answers with the subtype",
     {.content_type = "application/grpc+proto", .extra = {{"host", "a"}, {"host", "b"}}},
     Refusal{400, Code::kInternal, "num values of :authority: 1, num values of host: 2" + kHost,
             kGrpcProto}},

    // 2. Content type, compared exactly.
    {"grpc-web",
     {.content_type = "application/grpc-web"},
     Refusal{415, Code::kInvalidArgument,
             R"(invalid gRPC request content-type "application/grpc-web")"}},
    {"json",
     {.content_type = "application/json"},
     Refusal{415, Code::kInvalidArgument,
             R"(invalid gRPC request content-type "application/json")"}},
    {"letter case",
     {.content_type = "Application/grpc"},
     Refusal{415, Code::kInvalidArgument,
             R"(invalid gRPC request content-type "Application/grpc")"}},
    {"prefix only",
     {.content_type = "application/grp"},
     Refusal{415, Code::kInvalidArgument,
             R"(invalid gRPC request content-type "application/grp")"}},
    {"no content type",
     {.content_type = nullptr},
     Refusal{415, Code::kInvalidArgument, R"(invalid gRPC request content-type "")"}},
    {"the last of several is quoted",
     {.content_type = "text/plain", .extra = {{"content-type", "application/json"}}},
     Refusal{415, Code::kInvalidArgument,
             R"(invalid gRPC request content-type "application/json")"}},
    {"quoted with escapes",
     {.content_type = "a\"b\\c\td"},
     Refusal{415, Code::kInvalidArgument, R"(invalid gRPC request content-type "a\"b\\c\td")"}},
    {"GET with a wrong content type: the content type is tested first",
     {.method = "GET", .content_type = "text/plain"},
     Refusal{415, Code::kInvalidArgument, R"(invalid gRPC request content-type "text/plain")"}},
    {"content type before grpc-timeout",
     {.content_type = "application/json", .extra = {{"grpc-timeout", "1"}}},
     Refusal{415, Code::kInvalidArgument,
             R"(invalid gRPC request content-type "application/json")"}},

    // 3. Malformed grpc-timeout and -bin values; the last one names the message.
    {"timeout too short",
     {.extra = {{"grpc-timeout", "1"}}},
     Refusal{400, Code::kInternal, kShortTimeout}},
    {"timeout too long",
     {.extra = {{"grpc-timeout", "1234567890S"}}},
     Refusal{400, Code::kInternal,
             R"(malformed grpc-timeout: transport: timeout string is too long: "1234567890S")"}},
    {"timeout unit unknown",
     {.extra = {{"grpc-timeout", "12x"}}},
     Refusal{400, Code::kInternal,
             R"(malformed grpc-timeout: transport: timeout unit is not recognized: "12x")"}},
    {"timeout with a letter in the number",
     {.extra = {{"grpc-timeout", "1xS"}}},
     Refusal{400, Code::kInternal,
             R"(malformed grpc-timeout: timeout value is not a decimal integer: "1x")"}},
    {"timeout with a fraction",
     {.extra = {{"grpc-timeout", "1.5S"}}},
     Refusal{400, Code::kInternal,
             R"(malformed grpc-timeout: timeout value is not a decimal integer: "1.5")"}},
    {"bad -bin",
     {.extra = {{"trace-bin", "a!=="}}},
     Refusal{
         400, Code::kInternal,
         R"(malformed binary metadata "a!==" in header "trace-bin": illegal base64 data at input byte 1)"}},
    {"bad -bin, answered with the subtype",
     {.content_type = "application/grpc+proto", .extra = {{"key-bin", "!!!"}}},
     Refusal{
         400, Code::kInternal,
         R"(malformed binary metadata "!!!" in header "key-bin": illegal base64 data at input byte 0)",
         kGrpcProto}},
    {"bad -bin, then bad timeout: the timeout is named",
     {.extra = {{"x-bin", "!"}, {"grpc-timeout", "1"}}},
     Refusal{400, Code::kInternal, kShortTimeout}},
    {"bad timeout, then bad -bin: the -bin is named",
     {.extra = {{"grpc-timeout", "9"}, {"x-bin", "AB=="}}},
     Refusal{
         400, Code::kInternal,
         R"(malformed binary metadata "AB==" in header "x-bin": illegal base64 data at input byte 1)"}},
    {"a later good timeout does not excuse a bad one",
     {.extra = {{"grpc-timeout", "1"}, {"grpc-timeout", "1S"}}},
     Refusal{400, Code::kInternal, kShortTimeout}},
    {"bad timeout before GET: 400 wins",
     {.method = "GET", .extra = {{"grpc-timeout", "1"}}},
     Refusal{400, Code::kInternal, kShortTimeout}},

    // 4. :method.
    {"GET", {.method = "GET"}, Refusal{405, Code::kInternal, kGet}},
    {"lower-case post",
     {.method = "post"},
     Refusal{405, Code::kInternal,
             R"(Received a HEADERS frame with :method "post" which should be POST)"}},
    {"no :method",
     {.method = nullptr},
     Refusal{405, Code::kInternal,
             R"(Received a HEADERS frame with :method "" which should be POST)"}},
    {":method before :path",
     {.method = "PUT", .path = "/Say"},
     Refusal{405, Code::kInternal,
             R"(Received a HEADERS frame with :method "PUT" which should be POST)"}},
    {"405 answers with the +subtype",
     {.method = "GET", .content_type = "application/grpc+proto"},
     Refusal{405, Code::kInternal, kGet, kGrpcProto}},
    {"405 answers with the ;subtype",
     {.method = "GET", .content_type = "application/grpc;x=1"},
     Refusal{405, Code::kInternal, kGet, "application/grpc+x=1"}},

    // 5, 6. :path, then the registry.
    {"no slash after the leading one",
     {.path = "/Say"},
     Refusal{200, Code::kUnimplemented, R"(malformed method name: "/Say")"}},
    {"root only",
     {.path = "/"},
     Refusal{200, Code::kUnimplemented, R"(malformed method name: "/")"}},
    {"no :path",
     {.path = nullptr},
     Refusal{200, Code::kUnimplemented, R"(malformed method name: "")"}},
    {"doubled leading slash",
     {.path = "//test.Echo/Say"},
     Refusal{200, Code::kUnimplemented, "unknown service /test.Echo"}},
    {"trailing slash",
     {.path = "/test.Echo/Say/"},
     Refusal{200, Code::kUnimplemented, "unknown service test.Echo/Say"}},
    {"service letter case, answered with the ;subtype",
     {.path = "/test.echo/Say", .content_type = "application/grpc;foo"},
     Refusal{200, Code::kUnimplemented, "unknown service test.echo", "application/grpc+foo"}},
    {"method letter case",
     {.path = "/test.Echo/say"},
     Refusal{200, Code::kUnimplemented, "unknown method say for service test.Echo"}},
    {"empty method",
     {.path = "/test.Echo/"},
     Refusal{200, Code::kUnimplemented, "unknown method  for service test.Echo"}},
    {"unknown method before encoding",
     {.path = "/test.Echo/say", .extra = {{"grpc-encoding", "gzip"}}},
     Refusal{200, Code::kUnimplemented, "unknown method say for service test.Echo"}},

    // 7. grpc-encoding.
    {"gzip",
     {.extra = {{"grpc-encoding", "gzip"}}},
     Refusal{200, Code::kUnimplemented,
             R"(grpc: Decompressor is not installed for grpc-encoding "gzip")"}},
    {"Identity",
     {.extra = {{"grpc-encoding", "Identity"}}},
     Refusal{200, Code::kUnimplemented,
             R"(grpc: Decompressor is not installed for grpc-encoding "Identity")"}},
    {"the last encoding counts",
     {.extra = {{"grpc-encoding", "identity"}, {"grpc-encoding", "br"}}},
     Refusal{200, Code::kUnimplemented,
             R"(grpc: Decompressor is not installed for grpc-encoding "br")"}},

    // Admitted: the answers' content type, the timeout, the metadata.
    {"the bare request",
     {},
     Admission{.metadata =
                   Entries{{":authority", {"localhost"}}, {"content-type", {"application/grpc"}}}}},
    {"path without the leading slash", {.path = "test.Echo/Say"}, Admission{}},
    {"proto subtype", {.content_type = "application/grpc+proto"}, Admission{kGrpcProto}},
    {"other subtype",
     {.content_type = "application/grpc+json"},
     Admission{"application/grpc+json"}},
    {"';' subtype",
     {.content_type = "application/grpc;codec=x"},
     Admission{"application/grpc+codec=x"}},
    {"empty subtype", {.content_type = "application/grpc+"}, Admission{}},
    {"one good content type among others",
     {.content_type = "application/json",
      .extra = {{"content-type", "application/grpc+a"}, {"content-type", "text/plain"}}},
     Admission{"application/grpc+a"}},
    {"the last good content type names the subtype",
     {.content_type = "application/grpc+a", .extra = {{"content-type", "application/grpc+b"}}},
     Admission{"application/grpc+b"}},
    {"timeout", {.extra = {{"grpc-timeout", "5S"}}}, Admission{.timeout = std::chrono::seconds(5)}},
    {"negative timeout",
     {.extra = {{"grpc-timeout", "-1m"}}},
     Admission{.timeout = std::chrono::milliseconds(-1)}},
    {"the last timeout counts",
     {.extra = {{"grpc-timeout", "1S"}, {"grpc-timeout", "2m"}}},
     Admission{.timeout = std::chrono::milliseconds(2)}},
    {"identity encoding", {.extra = {{"grpc-encoding", "identity"}}}, Admission{}},
    {"empty encoding", {.extra = {{"grpc-encoding", ""}}}, Admission{}},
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
     Admission{.timeout = std::chrono::seconds(1),
               .metadata = Entries{{":authority", {"localhost"}},
                                   {"content-type", {"application/grpc"}},
                                   {"user-agent", {"grpc-python/1.51.1"}},
                                   {"version", {"a", "b,c", ""}},
                                   {"grpc-accept-encoding", {"identity,deflate,gzip"}}}}},
    {"one host is filed under :authority when there is none",
     {.authority = nullptr, .extra = {{"host", "example:1"}}},
     Admission{.metadata =
                   Entries{{"content-type", {"application/grpc"}}, {":authority", {"example:1"}}}}},
    {"host is dropped beside :authority",
     {.extra = {{"host", "example:1"}}},
     Admission{.metadata =
                   Entries{{":authority", {"localhost"}}, {"content-type", {"application/grpc"}}}}},
    {"every content-type value enters",
     {.content_type = "application/json", .extra = {{"content-type", "application/grpc"}}},
     Admission{.metadata = Entries{{":authority", {"localhost"}},
                                   {"content-type", {"application/json", "application/grpc"}}}}},
    {"-bin values are stored decoded",
     {.authority = nullptr,
      .extra = {{"trace-bin", "AAE="}, {"trace-bin", "AAE"}, {"empty-bin", ""}}},
     Admission{.metadata = Entries{{"content-type", {"application/grpc"}},
                                   {"trace-bin", {std::string("\0\1", 2), std::string("\0\1", 2)}},
                                   {"empty-bin", {""}}}}},
};

}  // namespace kelm::rpc::http2::cases
