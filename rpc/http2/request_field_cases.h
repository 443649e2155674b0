// The field-rule cases, one table judged at two layers: request_fields_test.cc
// runs each row through IsWellFormedRequestField, session_answers_test.cc
// through a session, which resets the stream of a malformed request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "rpc/http2/admission_cases.h"
#include "rpc/http2/request_fields.h"

namespace kelm::rpc::http2::cases {

// Where the field under test goes in the usual request head.
enum class At {
  kInPlace,      // instead of the usual field of that name
  kAmongPseudo,  // after the pseudo-headers, before the regular fields
  kLast,         // after every other field
  kMovedLast,    // the usual field of that name taken from its place to the end
};

struct FieldCase {
  const char* name;
  At at;
  HeaderField field;
  bool ok;  // well-formed: the request is served
};

// The request of a row, and the index of the field under test in it.
struct FieldRequest {
  std::vector<HeaderField> fields;
  std::size_t tested;
};

inline FieldRequest Place(const FieldCase& c) {
  std::vector<HeaderField> fields = Fields(Req{});
  const auto same = std::find_if(fields.begin(), fields.end(),
                                 [&](const HeaderField& f) { return f.name == c.field.name; });
  switch (c.at) {
    case At::kInPlace:
      *same = c.field;
      return {fields, static_cast<std::size_t>(same - fields.begin())};
    case At::kAmongPseudo: {
      const auto regular = std::find_if(fields.begin(), fields.end(),
                                        [](const HeaderField& f) { return f.name[0] != ':'; });
      const auto at = fields.insert(regular, c.field);
      return {fields, static_cast<std::size_t>(at - fields.begin())};
    }
    case At::kMovedLast:
      fields.erase(same);
      break;
    case At::kLast:
      break;
  }
  fields.push_back(c.field);
  return {fields, fields.size() - 1};
}

inline const std::vector<FieldCase> kFieldCases = {
    {"a regular field", At::kLast, {"x-b", "v\tw"}, true},
    {"a pseudo-header first", At::kInPlace, {":method", "POST"}, true},
    {"a pseudo-header after pseudo-headers", At::kInPlace, {":authority", "x"}, true},
    {"te: trailers", At::kInPlace, {"te", "trailers"}, true},
    {"an unknown pseudo-header", At::kAmongPseudo, {":foo", "1"}, false},
    {"a response pseudo-header", At::kAmongPseudo, {":status", "200"}, false},
    {":path twice", At::kAmongPseudo, {":path", "/test.Echo/Say"}, false},
    {":method twice", At::kAmongPseudo, {":method", "POST"}, false},
    {"a pseudo-header after a regular field", At::kMovedLast, {":authority", "localhost"}, false},
    {"an upper-case name", At::kLast, {"X-Upper", "1"}, false},
    {"an empty name", At::kLast, {"", "v"}, false},
    {"a space in a name", At::kLast, {"x b", "v"}, false},
    {"a control character in a value", At::kLast, {"x-c", "a\x01z"}, false},
    {"DEL in a value", At::kLast, {"x-c", "a\x7Fz"}, false},
    {"CR in a value", At::kLast, {"x-c", "a\rb"}, false},
    {"LF in a value", At::kLast, {"x-c", "a\nz"}, false},
    {"NUL in a value", At::kLast, {"x-c", std::string("a\0b", 3)}, false},
    {"LF in a pseudo-header value", At::kInPlace, {":authority", "a\nb"}, false},
    {"a control character in :path", At::kInPlace, {":path", "/test.Echo/Say\x01"}, false},
    {"connection-specific", At::kLast, {"connection", "keep-alive"}, false},
    {"transfer-encoding", At::kLast, {"transfer-encoding", "chunked"}, false},
    {"te other than trailers", At::kInPlace, {"te", "gzip"}, false},
};

}  // namespace kelm::rpc::http2::cases
