// The "grpc-timeout" request header: 1 to 8 characters of signed decimal
// integer followed by one unit letter (H M S m u n).
#pragma once

#include <chrono>
#include <string_view>

#include "base/status.h"

namespace kelm::rpc::http2 {

// A negative value is a deadline already past. Hour counts beyond what fits in
// int64 nanoseconds stand for the longest (or, negative, the most negative)
// duration. On failure the message is the reason alone, e.g.
// `transport: timeout string is too short: "1"`.
StatusOr<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

}  // namespace kelm::rpc::http2
