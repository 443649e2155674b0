/*
 * Encodes status text for "grpc-message" and decodes it. Plain text is copied in one step; other
 * text goes character by character, with a check before each write that the whole encoding still
 * fits.
 */
#include "rpc/http2/percent_encoding.h"

#include <algorithm>

#include "base/utf8.h"

namespace kelm::rpc::http2 {
namespace {

// Bytes from 0x80 up fail here whether char is signed (negative) or unsigned (above 0x7E).
bool IsPlain(char c) { return c >= 0x20 && c <= 0x7E && c != '%'; }

void AppendEscaped(unsigned char b, std::string* out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0x0F]);
}

}  // namespace

void AppendGrpcMessage(std::string_view message, std::string* out, std::size_t max_bytes) {
  // Status messages are nearly always plain ASCII.
  if (std::all_of(message.begin(), message.end(), IsPlain)) {
    out->append(message.substr(0, max_bytes));
    return;
  }
  std::size_t i = 0;
  // The limit counts only what this call adds, not what `out` already held.
  const std::size_t start = out->size();
  while (i < message.size()) {
    const char c = message[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (out->size() - start + (IsPlain(c) ? 1 : 3) > max_bytes) return;
      if (IsPlain(c)) {
        out->push_back(c);
      } else {
        AppendEscaped(static_cast<unsigned char>(c), out);
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(message.substr(i));
    // Each escaped byte takes 3, so a two-byte character needs 6; 9 is the size of %EF%BF%BD.
    if (out->size() - start + (r.valid ? 3 * r.length : 9) > max_bytes) return;
    if (r.valid) {
      for (std::size_t k = 0; k < r.length; ++k) {
        AppendEscaped(static_cast<unsigned char>(message[i + k]), out);
      }
    } else {
      out->append("%EF%BF%BD");
    }
    // Relies on a length of at least 1 for invalid input too, or the loop would not end.
    i += r.length;
  }
}

std::string EncodeGrpcMessage(std::string_view message) {
  std::string out;
  AppendGrpcMessage(message, &out);
  return out;
}

std::string DecodeGrpcMessage(std::string_view encoded) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 &&
        hex(encoded[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
      // Steps over the digits, so a decoded '%' is not read again: %2541 gives %41.
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

}  // namespace kelm::rpc::http2
