// Admission of a call from its request head, before any message is read.
// Pure: the head and the registry in, admitted or refused out, in the order
// of the table below. What breaks HTTP/2 itself (upper-case names, control
// characters, repeated or misplaced pseudo-headers) never gets here:
// request_fields.h refuses it field by field as the head is decoded.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/status.h"
#include "rpc/http2/request_fields.h"
#include "rpc/metadata.h"

namespace kelm::rpc::http2 {

// A method the registry found, resolved once at admission. What the
// pointers point at is the registry's business.
struct ResolvedMethod {
  const void* service = nullptr;
  const void* method = nullptr;
};

struct Admitted {
  // :path of an admitted call, moved out of the head rather than copied; the
  // two parts the registry resolved are read from it (empty when refused).
  std::string path;
  std::size_t service_at = 0, service_size = 0, method_at = 0;
  std::string_view service() const {
    return std::string_view(path).substr(service_at, service_size);
  }
  std::string_view method() const { return std::string_view(path).substr(method_at); }
  ResolvedMethod resolved;  // what the parts name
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
// The head is consumed: its strings move into the metadata (and an admitted
// :path into `Admitted::path`) rather than being copied. The vector that held them stays
// with the caller, to be reused.
std::variant<Admitted, Refused> Admit(RequestHead&& head, const MethodRegistry& registry);
// The same into `call`, whose buffers a caller that admits call after call
// reuses: nullopt when admitted.
std::optional<Refused> AdmitInto(RequestHead&& head, const MethodRegistry& registry,
                                 Admitted& call);

}  // namespace kelm::rpc::http2
