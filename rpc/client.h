// rpc -- a blocking unary call, for small tools such as a health probe.
//
// Each call opens its own connection, sends one request and waits for the
// answer, connect and exchange within one deadline; no retries, no channel,
// no TLS. The name lookup runs before the clock and is not bounded by it
// (instant for an address literal or a name in /etc/hosts).
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/http2/unary_call.h"
#include "rpc/metadata.h"

namespace kelm::rpc {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// "host:port" or "[v6]:port"; the port is a decimal number up to 65535.
StatusOr<HostPort> SplitHostPort(std::string_view address);

struct CallOptions {
  // Bounds the whole call, connect included; also sent as grpc-timeout.
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
  Metadata metadata;
};

// Sends `request` (its path, metadata and encoded message; authority and
// timeout are filled in here) to `address` and waits for the reply. Failures
// before an answer: kInvalidArgument for a bad address, kUnavailable with
// "connection error: ..." for lookup, connect and socket faults,
// kDeadlineExceeded with "context deadline exceeded" when time runs out.
http2::UnaryReply UnaryCallBytes(std::string_view address, http2::UnaryRequest request,
                                 std::chrono::nanoseconds timeout);

// The same with messages: encodes `request`, decodes the answer into
// `*response`. A reply that does not decode is kInternal with
// "grpc: failed to unmarshal the received message: " and the codec's text.
// `trailers`, when given, receives the trailing metadata.
Status UnaryCall(std::string_view address, std::string_view method,
                 const google::protobuf::Message& request, google::protobuf::Message* response,
                 const CallOptions& options, Metadata* trailers = nullptr);

}  // namespace kelm::rpc
