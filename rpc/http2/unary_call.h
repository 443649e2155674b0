// One unary call as a client sends it and gets its answer: plain data, with
// no HTTP/2 in it.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"
#include "rpc/metadata.h"

namespace kelm::rpc::http2 {

struct UnaryRequest {
  std::string authority;                // ":authority", e.g. "127.0.0.1:50051"
  std::string path;                     // ":path", e.g. "/core.Core/Check"
  std::chrono::nanoseconds timeout{0};  // sent as "grpc-timeout" when positive
  Metadata metadata;                    // further header fields, in order
  std::string message;                  // the encoded request, without its prefix
};

struct UnaryReply {
  // OK with `message` set, the server's grpc-status with its decoded
  // grpc-message, or why the call did not get that far.
  Status status;
  Metadata headers;   // the response header block, pseudo-header fields left out
  Metadata trailers;  // the block that ended the stream, grpc-status included
  std::string message;
};

}  // namespace kelm::rpc::http2
