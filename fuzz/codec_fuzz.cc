// The request decoder with both message types of the service: whatever
// decodes must encode, and that encoding must decode to the same message and
// encode to the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelm/proto/health.pb.h"
#include "rpc/codec.h"

namespace {

// abort raises a signal, which the fuzzer reports as a crash and links to the current input.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "codec: %s\n", what);
  std::abort();
}

template <typename M>
void RoundTrip(std::string_view bytes) {
  M msg;
  const kelm::Status decoded = kelm::rpc::Unmarshal(bytes, &msg);
  if (!decoded.ok()) {
    if (decoded.code() != kelm::Code::kInternal) {
      Fail("decode failed with a code other than INTERNAL");
    }
    if (decoded.message() != kelm::rpc::kInvalidUtf8Error &&
        decoded.message() != kelm::rpc::kMalformedError) {
      Fail("decode failed with an unexpected message");
    }
    // msg starts empty and ByteSizeLong counts what it would serialize to, so zero shows that a
    // failed decode kept no partial fields.
    if (msg.ByteSizeLong() != 0) Fail("failed decode left the message set");
    return;
  }
  std::string once;
  if (!kelm::rpc::Marshal(msg, &once).ok()) Fail("a decoded message does not encode");
  M again;
  if (!kelm::rpc::Unmarshal(once, &again).ok()) Fail("an encoding does not decode");
  std::string twice;
  if (!kelm::rpc::Marshal(again, &twice).ok()) Fail("a re-decoded message does not encode");
  // The first encoding is compared with the second, not with the input, because protobuf allows
  // several spellings of one message.
  if (once != twice) Fail("re-encoding changed the bytes");
  // If Marshal dropped a field, once and twice could still agree; protobuf's own serializer
  // compares the two messages without relying on it.
  if (msg.SerializeAsString() != again.SerializeAsString()) Fail("round trip changed the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RoundTrip<core::HealthCheckRequest>(bytes);
  RoundTrip<core::HealthCheckResponse>(bytes);
  return 0;
}
