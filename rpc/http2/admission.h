// Admission of a call from its request head, before any message is read.
// Pure: the head and the registry in, admitted or refused out. HTTP/2 framing
// has already refused what breaks HTTP/2 itself (upper-case names, control
// characters, repeated or misplaced pseudo-headers).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"
#include "rpc/metadata.h"

namespace kelm::rpc::http2 {

struct HeaderField {
  std::string name;
  std::string value;
};

// The fields as received, in order, pseudo-headers included.
struct RequestHead {
  std::vector<HeaderField> fields;
};

// A method the registry found, resolved once at admission. What the
// pointers point at is the registry's business.
struct ResolvedMethod {
  const void* service = nullptr;
  const void* method = nullptr;
};

struct Admitted {
  std::string service, method;  // the two parts of :path
  ResolvedMethod resolved;      // what they name
  std::optional<std::chrono::nanoseconds> timeout;
  Metadata metadata;         // the incoming metadata as the handler sees it
  std::string content_type;  // what our answers carry
};

struct Refused {
  int http_status;  // 200, 400, 405 or 415
  Code code;
  std::string message;       // not yet percent-encoded
  std::string content_type;  // what the answer carries
};

// RFC 9113 8.2, for one more field of a request head: a lower-case token
// name; a value without NUL, CR or LF; pseudo-headers of a request only,
// once each and before the regular fields; no connection-specific fields;
// "te" only as "trailers". False makes the request malformed (a stream error).
bool IsWellFormedRequestField(const RequestHead& so_far, std::string_view name,
                              std::string_view value);

// Which services and methods exist; the server passes its registry through this.
class MethodRegistry {
 public:
  virtual ~MethodRegistry() = default;
  // `service` is null when the service is unknown, `method` when the method is.
  virtual ResolvedMethod Resolve(std::string_view service, std::string_view method) const = 0;
};

// Checks, in this order, the first failure deciding:
//  1. more than one "host" (or ":authority") field                   400 INTERNAL
//  2. no "content-type" field holding a gRPC content type             415 INVALID_ARGUMENT
//  3. a malformed "grpc-timeout" or "-bin" value (the last one named)  400 INTERNAL
//  4. ":method" not exactly "POST"                                    405 INTERNAL
//  5. ":path" without a service/method split                          200 UNIMPLEMENTED
//  6. an unknown service, then an unknown method                      200 UNIMPLEMENTED
//  7. a "grpc-encoding" other than empty or "identity"                200 UNIMPLEMENTED
//
// A gRPC content type is "application/grpc" exactly, or that followed by '+'
// or ';' and a subtype, letter case included. An empty subtype is accepted and
// answered as plain "application/grpc". The call is admitted when any
// content-type field qualifies; the last qualifying one names the subtype.
// When none does, the refusal quotes the last content-type value ("" if none).
// Every answer, refusals of any row included, carries "application/grpc+" and
// the subtype when the request named one, else "application/grpc".
//
// A single "host" is filed under ":authority" when the request has none and
// dropped otherwise. Multiple ":authority" fields cannot pass HTTP/2 framing;
// they are counted in the message all the same.
//
// The head is consumed: its strings move into the metadata rather than being
// copied. The vector that held them stays with the caller, to be reused.
std::variant<Admitted, Refused> Admit(RequestHead&& head, const MethodRegistry& registry);
// The same into `call`, whose buffers a caller that admits call after call
// reuses: nullopt when admitted.
std::optional<Refused> AdmitInto(RequestHead&& head, const MethodRegistry& registry,
                                 Admitted& call);

}  // namespace kelm::rpc::http2
