// The "grpc-message" encoding: printable ASCII other than '%' travels as is,
// everything else as %XX per byte. The decoder is the client's side.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::rpc::http2 {

// Every byte of a multi-byte UTF-8 character, every byte outside 0x20..0x7E
// and every '%' becomes '%' and two upper-case hex digits; a byte that starts
// no valid UTF-8 sequence becomes the replacement character, %EF%BF%BD.
std::string EncodeGrpcMessage(std::string_view message);
// The same, appended to `out`, and at most `max_bytes` of it: the text is
// cut before the first character whose encoding would not fit whole.
void AppendGrpcMessage(std::string_view message, std::string* out,
                       std::size_t max_bytes = static_cast<std::size_t>(-1));

// A received "grpc-message": each '%' followed by two hex digits (either
// case) becomes that byte; anything else, a stray '%' included, is kept as
// sent, since a peer's sloppy encoding should not lose its text.
std::string DecodeGrpcMessage(std::string_view encoded);

}  // namespace kelm::rpc::http2
