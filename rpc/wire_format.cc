#include "rpc/wire_format.h"

#include <cstddef>
#include <vector>

#include "base/utf8.h"

namespace kelm::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// libprotobuf reads tags and lengths as 32-bit varints of at most 5 bytes.
constexpr std::size_t kRuntimeVarintBytes = 5;

struct Varint {
  std::uint64_t value;
  std::size_t length;  // 0: malformed
};

// At most 10 bytes; the 10th may only carry bit 63.
Varint ReadVarint(const char* p, const char* end) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10 && p + i != end; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (i == 9 && b > 1) break;
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return {value, i + 1};
  }
  return {0, 0};
}

void AppendVarint(std::string* out, std::uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Puts the length of everything written since `start` in front of it.
void InsertLength(std::string* out, std::size_t start) {
  std::string length;
  AppendVarint(&length, out->size() - start);
  out->insert(start, length);
}

bool ValidatesUtf8(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_STRING &&
         field.file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

struct Frame {
  const Descriptor* type;  // null inside unknown groups
  const char* end;         // a group runs to the end of the message holding it
  std::uint64_t group;     // number of the open group; 0 for a message
  std::size_t out_start;   // canonical output: where a sub-message's content starts
};

// One walk for both jobs, so the canonical form follows exactly the
// structure the scan accepted. `out` is null when only scanning.
WireScan Walk(std::string_view bytes, const Descriptor* type, std::string* out) {
  WireScan scan;
  const auto fail = [&scan](WireFault fault) {
    scan.fault = fault;
    return scan;
  };
  const char* p = bytes.data();
  Frame cur{type, p + bytes.size(), 0, 0};
  std::vector<Frame> outer;  // stays unallocated for flat messages

  while (true) {
    if (p == cur.end) {
      if (cur.group != 0) return fail(WireFault::kMalformed);  // group left open
      if (outer.empty()) return scan;
      if (out != nullptr) InsertLength(out, cur.out_start);
      cur = outer.back();
      outer.pop_back();
      continue;
    }
    const Varint tag = ReadVarint(p, cur.end);
    if (tag.length == 0) return fail(WireFault::kMalformed);
    p += tag.length;
    const std::uint64_t number = tag.value >> 3;
    if (number < 1 || number > kMaxFieldNumber) return fail(WireFault::kMalformed);
    if (tag.length > kRuntimeVarintBytes) scan.long_varints = true;
    if (out != nullptr) AppendVarint(out, tag.value);
    const FieldDescriptor* field =
        cur.type != nullptr ? cur.type->FindFieldByNumber(static_cast<int>(number)) : nullptr;

    switch (tag.value & 7) {
      case 0: {
        const Varint v = ReadVarint(p, cur.end);
        if (v.length == 0) return fail(WireFault::kMalformed);
        if (out != nullptr) out->append(p, v.length);
        p += v.length;
        break;
      }
      case 1:
      case 5: {
        const std::size_t n = (tag.value & 7) == 1 ? 8 : 4;
        if (static_cast<std::size_t>(cur.end - p) < n) return fail(WireFault::kMalformed);
        if (out != nullptr) out->append(p, n);
        p += n;
        break;
      }
      case 2: {
        const Varint len = ReadVarint(p, cur.end);
        if (len.length == 0) return fail(WireFault::kMalformed);
        if (len.length > kRuntimeVarintBytes) scan.long_varints = true;
        p += len.length;
        if (len.value > static_cast<std::uint64_t>(cur.end - p)) {
          return fail(WireFault::kMalformed);
        }
        const std::string_view value(p, len.value);
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (outer.size() + 1 > kMaxWireNesting) return fail(WireFault::kMalformed);
          outer.push_back(cur);
          cur = Frame{field->message_type(), p + len.value, 0, out ? out->size() : 0};
          continue;  // walk the content in place
        }
        if (field != nullptr && ValidatesUtf8(*field) && !utf8::IsValid(value)) {
          return fail(WireFault::kInvalidUtf8);
        }
        if (out != nullptr) {
          AppendVarint(out, len.value);
          out->append(value);
        }
        p += len.value;
        break;
      }
      case 3: {
        if (outer.size() + 1 > kMaxWireNesting) return fail(WireFault::kMalformed);
        const Descriptor* group_type =
            field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP ? field->message_type()
                                                                             : nullptr;
        outer.push_back(cur);
        cur = Frame{group_type, cur.end, number, 0};
        break;
      }
      case 4:
        if (cur.group != number) return fail(WireFault::kMalformed);
        cur = outer.back();
        outer.pop_back();
        break;
      default:  // 6 and 7 are not wire types
        return fail(WireFault::kMalformed);
    }
  }
}

}  // namespace

WireScan ScanWire(std::string_view bytes, const Descriptor* type) {
  return Walk(bytes, type, nullptr);
}

std::string CanonicalWire(std::string_view bytes, const Descriptor* type) {
  std::string out;
  out.reserve(bytes.size());
  (void)Walk(bytes, type, &out);
  return out;
}

}  // namespace kelm::rpc
