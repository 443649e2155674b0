// A call of core.Core/Check as raw HTTP/2 pieces, for the tests that build
// their requests by hand. The request is encoded here, so no test needs the
// service's generated code for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "test/support/h2_frames.h"

namespace kelm::test {

inline constexpr std::string_view kCheckPath = "/core.Core/Check";

// The request head of a call of `path`, with one "version" metadata entry
// unless `version` is empty.
HeaderFields CheckHead(std::string_view version, std::string_view path = kCheckPath);
// A HealthCheckRequest naming `version`: protobuf bytes, not prefixed.
std::string CheckRequestBody(std::string_view version);
// The same, length-prefixed as a gRPC message.
std::string CheckMessage(std::string_view version);
// A length-prefixed request whose protobuf body is exactly `body_bytes` long
// (at least 2): an unknown field Check ignores, so the call logs nothing of it.
std::string PaddedCheckMessage(std::size_t body_bytes);

}  // namespace kelm::test
