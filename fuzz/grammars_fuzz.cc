// The small grammars of the call head and of our messages: grpc-timeout,
// strict base64, grpc-message percent-encoding and %q quoting. Each is checked
// against a plain reference written here, or by a round trip through one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/utf8.h"
#include "rpc/http2/base64.h"
#include "rpc/http2/grpc_timeout.h"
#include "rpc/http2/percent_encoding.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "grammars: %s\n", what);
  std::abort();
}

// grpc-timeout: 1 to 8 digits after an optional sign, then one unit letter;
// hour counts past int64 nanoseconds saturate.
std::optional<std::chrono::nanoseconds> ReferenceTimeout(std::string_view v) {
  // The limit of nine characters counts the sign and the unit too: "+1234567S" just fits. The
  // lower limit leaves at least one character before the unit, so digits[0] below exists.
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  int64_t unit = 0;
  // clang-format off
  switch (v.back()) {
    case 'H': unit = 3'600'000'000'000; break;
    case 'M': unit = 60'000'000'000; break;
    case 'S': unit = 1'000'000'000; break;
    case 'm': unit = 1'000'000; break;
    case 'u': unit = 1'000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // clang-format on
  std::string_view digits = v.substr(0, v.size() - 1);
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  // Catches a sign with no digits, such as "-S".
  if (digits.empty()) return std::nullopt;
  int64_t count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow: at most eight digits give 99,999,999.
    count = count * 10 + (c - '0');
  }
  int64_t ns = 0;
  // Only hours can get here: 2562047H still fits into int64 nanoseconds and 2562048H does not,
  // while 99999999M is about 6e18 and fits. The sign is applied after the multiplication, so it
  // picks which end to saturate to.
  if (__builtin_mul_overflow(count, unit, &ns)) {
    return negative ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

void CheckTimeout(std::string_view in) {
  const auto parsed = kelm::rpc::http2::ParseGrpcTimeout(in);
  const auto expected = ReferenceTimeout(in);
  // Compared first, so that both sides are known to hold a value before the next check reads them.
  if (parsed.ok() != expected.has_value()) Fail("grpc-timeout: accepts what it should not, or not");
  if (parsed.ok() && *parsed != *expected) Fail("grpc-timeout: wrong value");
  if (!parsed.ok() && parsed.status().message().empty()) Fail("grpc-timeout: error without reason");
}

// The reference encoder. Three bytes form 24 bits, cut into four groups of six from the top: "Man"
// is 0x4D616E, giving 19, 22, 5 and 46, or "TWFu". One or two bytes left over become two or three
// characters, which padded fills up to four.
std::string EncodeBase64(std::string_view in, bool padded) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(in[i + 1])} << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero, so the unused bits of the last character are zero: "M"
    // gives 19 and 16, or "TQ".
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

// Strict decoding accepts exactly one spelling per byte string and form.
void CheckBase64(std::string_view in) {
  using kelm::rpc::http2::DecodeBase64;
  if (const auto decoded = DecodeBase64(in); decoded.ok()) {
    // The form is inferred from the length. An unpadded text whose length is a multiple of 4 has
    // no leftover bytes, so both forms are the same for it. If "TR==" were accepted as "M",
    // encoding would give "TQ==" and expose it.
    const bool padded = in.size() % 4 == 0;
    if (EncodeBase64(*decoded, padded) != in) Fail("base64: accepted a non-canonical spelling");
  }
  // Here the input serves as raw bytes, so this half tests every input, even one that is not
  // base64.
  for (const bool padded : {true, false}) {
    const auto back = DecodeBase64(EncodeBase64(in, padded));
    if (!back.ok() || *back != in) Fail("base64: decode(encode(x)) != x");
  }
}

// What the encoding stands for: its input with every byte that starts no
// valid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const kelm::utf8::Rune r = kelm::utf8::Decode(s);
    if (r.valid) {
      out.append(s.substr(0, r.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The loop ends only because Decode reports a length of at least 1 for invalid input as well.
    s.remove_prefix(r.length);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not ours to produce
}

void CheckPercentEncoding(std::string_view in) {
  const std::string encoded = kelm::rpc::http2::EncodeGrpcMessage(in);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // Works whether char is signed or not: a byte from 0x80 up is either negative and below 0x20,
    // or above 0x7E.
    if (c < 0x20 || c > 0x7E) Fail("grpc-message: byte outside printable ASCII");
    if (c != '%') {
      decoded += c;
      continue;
    }
    // Both digits must lie inside the text; -1 marks a cut-off escape as well as a bad digit.
    const int hi = i + 2 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
    const int lo = i + 2 < encoded.size() ? HexValue(encoded[i + 2]) : -1;
    if (hi < 0 || lo < 0) Fail("grpc-message: '%' without two upper-case hex digits");
    const char byte = static_cast<char>(hi << 4 | lo);
    // Only bytes that need it may be escaped. "%25" is allowed because "%" itself would otherwise
    // start an escape, while "%41" for a plain "A" is not.
    if (byte >= 0x20 && byte <= 0x7E && byte != '%') Fail("grpc-message: escaped a plain byte");
    decoded += byte;
    i += 2;
  }
  // Invalid UTF-8 does not survive the encoding, so the result is compared with the repaired input
  // and not with in.
  if (decoded != ReplaceInvalidUtf8(in)) Fail("grpc-message: decode(encode(x)) != x");
}

// Appends one code point as one to four bytes, six bits in each byte after the first. U+20AC takes
// the third branch and gives E2 82 AC. Callers must rule out surrogates and values above 0x10FFFF,
// which are not checked here.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The inverse of Quote for what it produces; nullopt for anything else.
std::optional<std::string> Unquote(std::string_view q) {
  // The size check rejects a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the end has nothing to escape; here it means that the closing quote was
    // itself escaped.
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    int digits = 0;
    // clang-format off
    switch (e) {
      // continue goes on with the outer loop, so only x, u and U leave the switch and reach the
      // digits below.
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '"': case '\\': out += e; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    // clang-format on
    if (q.size() - i - 1 < static_cast<std::size_t>(digits)) return std::nullopt;
    // Eight digits of four bits fill the 32 bits exactly, so no digit is shifted out.
    uint32_t v = 0;
    for (int d = 0; d < digits; ++d) {
      const char h = q[++i];
      int x;
      if (h >= '0' && h <= '9') {
        x = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        x = h - 'a' + 10;
      } else {
        // Upper-case digits are refused as well, which holds Quote to lower case.
        return std::nullopt;
      }
      v = v << 4 | static_cast<uint32_t>(x);
    }
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, v);
    }
  }
  return out;
}

void CheckQuote(std::string_view in) {
  const std::string quoted = kelm::Quote(in);
  // The quoted form is valid UTF-8 without a raw control character.
  for (std::string_view s = quoted; !s.empty();) {
    // The whole output has to decode, so input bytes that are not UTF-8 must have been escaped,
    // not copied.
    const kelm::utf8::Rune r = kelm::utf8::Decode(s);
    if (!r.valid) Fail("quote: output is not valid UTF-8");
    if (r.value < 0x20 || r.value == 0x7F) Fail("quote: raw control character");
    s.remove_prefix(r.length);
  }
  const auto back = Unquote(quoted);
  if (!back || *back != in) Fail("quote: unquote(quote(x)) != x");
}

}  // namespace

// Gives the same raw bytes to all four checks, which share no state. A failed check aborts, so
// returning means that all of them held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckTimeout(in);
  CheckBase64(in);
  CheckPercentEncoding(in);
  CheckQuote(in);
  return 0;
}
