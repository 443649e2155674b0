// The "grpc-timeout" request header: 1 to 8 characters of signed decimal
// integer followed by one unit letter (H M S m u n). Parsed for the server,
// encoded for the client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kelm::rpc::http2 {

// A negative value is a deadline already past. Hour counts beyond what fits in
// int64 nanoseconds stand for the longest (or, negative, the most negative)
// duration. On failure the message is the reason alone, e.g.
// `transport: timeout string is too short: "1"`.
StatusOr<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// The client's side: the finest unit whose count, rounded up, fits the 8
// digits a peer must accept, so the deadline sent is never shorter than
// `timeout`. Anything not positive is "0n", a deadline already past.
std::string EncodeGrpcTimeout(std::chrono::nanoseconds timeout);

}  // namespace kelm::rpc::http2
