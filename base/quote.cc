#include "base/quote.h"

#include "base/utf8.h"

namespace kelm {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Without full Unicode tables we call a code point printable unless it is
// one of the kinds that display as nothing, move text around or are not
// characters at all: C1 controls, spaces other than U+0020, format
// characters (soft hyphen, zero-width and bidirectional marks, the BOM,
// interlinear annotations, tags), line and paragraph separators, private
// use, noncharacters, and the planes 4 to 13 where nothing is assigned.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0x9F) return false;
  // clang-format off
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  // clang-format on
  if (r >= 0x2000 && r <= 0x200F) return false;    // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202E) return false;    // separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;    // invisible operators
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;    // annotation controls
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xFFFE, U+xFFFF
  if (r >= 0x40000 && r <= 0xDFFFF) return false;  // unassigned planes
  if (r >= 0xE0000) return false;                  // tags, variation selectors, private use
  return true;
}

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

void AppendEscaped(std::string& out, char32_t r) {
  // clang-format off
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // clang-format on
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrintable(r.value)) {
      out.append(s.substr(0, r.length));
    } else {
      AppendEscaped(out, r.value);
    }
    s.remove_prefix(r.length);
  }
  out += '"';
  return out;
}

}  // namespace kelm
