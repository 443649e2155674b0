#include "rpc/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdint>
#include <mutex>

#include "rpc/wire_format.h"

namespace kelm::rpc {
namespace {

void DiscardLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

Status Malformed() { return InternalError(std::string(kMalformedError)); }
Status InvalidUtf8() { return InternalError(std::string(kInvalidUtf8Error)); }

// Input here has passed ScanWire, so the runtime refusing it means something
// we do not model (e.g. a bad packed payload): report it as malformed.
Status Parse(std::string_view bytes, google::protobuf::Message* msg) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Malformed();  // the stream's limit
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // The runtime counts group and message nesting against this limit (100 by
  // default). At the full depth an unknown group costs about 3 MiB of stack
  // in libprotobuf's recursive parser, well inside a normal 8 MiB thread.
  in.SetRecursionLimit(kMaxWireNesting);
  if (msg->MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage()) return Status::Ok();
  msg->Clear();
  return Malformed();
}

}  // namespace

void SilenceMessageRuntimeLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&DiscardLog); });
}

Status Unmarshal(std::string_view bytes, google::protobuf::Message* msg) {
  SilenceMessageRuntimeLog();
  msg->Clear();
  const google::protobuf::Descriptor* type = msg->GetDescriptor();
  const WireScan scan = ScanWire(bytes, type);
  switch (scan.fault) {
    case WireFault::kMalformed:
      return Malformed();
    case WireFault::kInvalidUtf8:
      return InvalidUtf8();
    case WireFault::kNone:
      break;
  }
  if (scan.long_varints) return Parse(CanonicalWire(bytes, type), msg);
  return Parse(bytes, msg);
}

Status Marshal(const google::protobuf::Message& msg, std::string* out) {
  out->clear();
  return MarshalAppend(msg, out);
}

Status MarshalAppend(const google::protobuf::Message& msg, std::string* out) {
  SilenceMessageRuntimeLog();
  const std::size_t start = out->size();
  // libprotobuf logs invalid UTF-8 on serializing but writes it anyway, so
  // the written bytes are checked with the same pass that guards decoding.
  // Only kInvalidUtf8 counts: a malformed result could come only from
  // hand-built unknown fields, and those are sent as the runtime wrote them.
  if (!msg.AppendPartialToString(out)) {
    out->resize(start);
    return InternalError("message too large to encode");
  }
  const std::string_view written = std::string_view(*out).substr(start);
  if (ScanWire(written, msg.GetDescriptor()).fault == WireFault::kInvalidUtf8) {
    out->resize(start);
    return InvalidUtf8();
  }
  return Status::Ok();
}

}  // namespace kelm::rpc
