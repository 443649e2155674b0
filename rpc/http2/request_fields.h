// HTTP/2's own rules for the fields of a request head (RFC 9113 8.2), checked
// field by field as the head is decoded. A field that breaks them makes the
// request malformed: the stream is reset before admission sees the head.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelm::rpc::http2 {

struct HeaderField {
  std::string name;
  std::string value;
};

// The fields as received, in order, pseudo-headers included.
struct RequestHead {
  std::vector<HeaderField> fields;
};

// For one more field of `so_far`: a lower-case token name; a value without
// NUL, CR or LF; pseudo-headers of a request only, once each and before the
// regular fields; no connection-specific fields; "te" only as "trailers".
bool IsWellFormedRequestField(const RequestHead& so_far, std::string_view name,
                              std::string_view value);

}  // namespace kelm::rpc::http2
