#include "test/support/check_call.h"

namespace kelm::test {
namespace {

std::string Varint(std::size_t v) {
  std::string out;
  do {
    out.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}

}  // namespace

HeaderFields CheckHead(std::string_view version, std::string_view path) {
  HeaderFields f = {{":method", "POST"},          {":scheme", "http"},
                    {":path", std::string(path)}, {":authority", "localhost"},
                    {"te", "trailers"},           {"content-type", "application/grpc"}};
  if (!version.empty()) f.emplace_back("version", std::string(version));
  return f;
}

std::string CheckRequestBody(std::string_view version) {
  // Field 1 (version), length-delimited.
  std::string body = "\x0A" + Varint(version.size());
  body.append(version);
  return body;
}

std::string CheckMessage(std::string_view version) {
  return GrpcMessage(CheckRequestBody(version));
}

std::string PaddedCheckMessage(std::size_t body_bytes) {
  // Field 2, length-delimited: tag, length, bytes; the length's own size
  // depends on the length, so settle it first.
  std::size_t value = body_bytes - 2;
  while (1 + Varint(value).size() + value > body_bytes) --value;
  std::string body = "\x12" + Varint(value);
  body.resize(body_bytes, 'p');
  return GrpcMessage(body);
}

}  // namespace kelm::test
