// Strict base64 in the standard alphabet, as "-bin" metadata values carry it:
// padded when the length is a multiple of 4, unpadded otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace kelm::rpc::http2 {

// Refuses characters outside the alphabet, misplaced or missing padding, a
// dangling final character and non-zero bits left over after the last byte.
// The error message names the offending position:
// "illegal base64 data at input byte 3".
StatusOr<std::string> DecodeBase64(std::string_view in);

}  // namespace kelm::rpc::http2
