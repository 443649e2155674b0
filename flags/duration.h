#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kelm::flags {

// Parses a duration written as Go writes them: an optional sign, then one or
// more decimal numbers, each with an optional fraction and a unit ("ns",
// "us", "µs", "ms", "s", "m", "h"), e.g. "1s", "500ms", "1m30s", "1.5h".
// A bare "0" needs no unit. Fractions below a nanosecond are truncated.
//
// On failure the status message is one of "parse error", "missing unit",
// "unknown unit " plus the unit in quotes, or "value out of range" (beyond
// int64 nanoseconds); these are the texts the command line shows.
StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text ParseDuration reads back as `d`: "0s", "1.5s", "1m30s",
// "500ms", "2µs", "-1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kelm::flags
