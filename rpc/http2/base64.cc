#include "rpc/http2/base64.h"

#include <array>
#include <cstdint>

namespace kelm::rpc::http2 {
namespace {

constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

Status Illegal(std::size_t pos) {
  return InternalError("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

StatusOr<std::string> DecodeBase64(std::string_view in) {
  std::size_t data_len = in.size();
  if (in.size() % 4 == 0) {
    // Padded form: up to two '=' close the last quantum, and nothing else may be '='.
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const uint8_t v = kTable[static_cast<unsigned char>(in[i])];
    if (v == kBad) return Illegal(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone character in the last group holds only six bits: no byte.
  if (data_len % 4 == 1) return Illegal(data_len - 1);
  // The 2 or 4 bits a short group leaves over must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(data_len - 1);
  return out;
}

}  // namespace kelm::rpc::http2
