// Quoting of arbitrary bytes for messages that show a value the user gave,
// so that control characters and broken encodings stay visible and unambiguous.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

// Returns s between double quotes, with `"` and `\` escaped by a backslash,
// the usual C escapes for \a \b \f \n \r \t \v, other ASCII controls and DEL
// as \xNN, each byte that starts no valid UTF-8 sequence as \xNN, and
// non-printable code points as \uNNNN or \UNNNNNNNN (hex digits in lower
// case). Printable non-ASCII text is kept as it is.
std::string Quote(std::string_view s);

}  // namespace kelm
