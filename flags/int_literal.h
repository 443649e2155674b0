#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace kelm::flags {

// Parses a signed 64-bit integer literal: an optional "+" or "-", then
// decimal digits; 0x/0X and hex digits; 0o/0O, or a bare leading 0, and octal
// digits; or 0b/0B and binary digits. Single underscores may separate two
// digits or the prefix from the first digit.
//
// On failure the status message is exactly "parse error" (not a literal) or
// "value out of range" (a well-formed literal outside int64); these are the
// texts the command line shows.
StatusOr<int64_t> ParseInt64Literal(std::string_view s);

}  // namespace kelm::flags
