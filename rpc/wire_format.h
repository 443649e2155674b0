// A validating pass over the protobuf wire format, run before libprotobuf
// parses a message. libprotobuf 3.21 is more lenient than our decoding rules
// in some places (its stream parser stops quietly at a lone 00 byte, a stray
// end-group tag or field number 2^29; it takes 11-byte varints) and stricter
// in others (tags and lengths longer than 5 bytes, groups nested deeper than
// 100), so the accept/refuse decision and its error are made here and the
// runtime only ever parses input this pass accepted.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::rpc {

inline constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;

// Nesting of groups and declared sub-messages together; the runtime's
// recursion limit counts the same levels and is set to this.
inline constexpr int kMaxWireNesting = 10000;

enum class WireFault {
  kNone,
  kMalformed,    // bad varint, field number, group nesting, wire type, truncation
  kInvalidUtf8,  // a declared proto3 string field holds invalid UTF-8
};

struct WireScan {
  WireFault fault = WireFault::kNone;
  // Some tag or length took more than 5 bytes. Valid here, but libprotobuf
  // refuses it: parse CanonicalWire(...) instead of the input.
  bool long_varints = false;
};

// Walks `bytes` as an encoding of `type` (null: nothing is declared) and
// reports the first fault in wire order. Declared sub-messages are followed
// with their own descriptor; a declared number with another wire type is an
// unknown field. Does not allocate unless groups or sub-messages nest.
WireScan ScanWire(std::string_view bytes, const google::protobuf::Descriptor* type);

// Re-encodes input that ScanWire accepted with every tag and length in its
// shortest form, which libprotobuf accepts. Values are copied unchanged.
std::string CanonicalWire(std::string_view bytes, const google::protobuf::Descriptor* type);

}  // namespace kelm::rpc
