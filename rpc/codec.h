// The message codec: protobuf encoding and decoding with the runtime's
// default options, plus the checks where libprotobuf 3.21 departs from our
// decoding rules (see rpc/wire_format.h). It works on any
// google::protobuf::Message rather than MessageLite because it needs the
// descriptor to know which fields are UTF-8 validated strings.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace kelm::rpc {

inline constexpr std::string_view kInvalidUtf8Error = "string field contains invalid UTF-8";
// "proto:" and one separator; we use the ordinary space.
inline constexpr std::string_view kMalformedError = "proto: cannot parse invalid wire-format data";

// Routes libprotobuf's own log lines to nowhere, so the runtime never writes
// to stderr. Idempotent; the codec also calls it on first use.
void SilenceMessageRuntimeLog();

// Resets `msg` and decodes `bytes` into it, keeping unknown fields in order.
// Fails with kInternal and kInvalidUtf8Error or kMalformedError (the first
// fault in wire order decides); on failure `msg` is left cleared.
Status Unmarshal(std::string_view bytes, google::protobuf::Message* msg);

// Encodes `msg` into `*out`, replacing its content. Fails with kInternal and
// kInvalidUtf8Error when a string field is not valid UTF-8.
Status Marshal(const google::protobuf::Message& msg, std::string* out);

// As Marshal, but appends to `*out`; on failure `*out` is as it was.
Status MarshalAppend(const google::protobuf::Message& msg, std::string* out);

}  // namespace kelm::rpc
