/*
 * Judges one decoded field against those accepted before it: the value first, then a pseudo-header
 * by name, place and uniqueness, or a regular field by nghttp2's name check and the exclusions.
 */
#include "rpc/http2/request_fields.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>

namespace kelm::rpc::http2 {
namespace {

bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

bool IsRequestPseudoHeader(std::string_view name) {
  return name == ":method" || name == ":scheme" || name == ":path" || name == ":authority" ||
         name == ":protocol";
}

}  // namespace

bool IsWellFormedRequestField(const RequestHead& so_far, std::string_view name,
                              std::string_view value) {
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  if (nghttp2_check_header_value(v, value.size()) == 0) return false;
  const auto& fields = so_far.fields;
  if (!name.empty() && name[0] == ':') {
    // The last field is enough to look at if callers store only accepted ones: after "accept",
    // ":path" is refused, so no pseudo-header can follow.
    return IsRequestPseudoHeader(name) && (fields.empty() || fields.back().name[0] == ':') &&
           std::none_of(fields.begin(), fields.end(),
                        [&](const HeaderField& f) { return f.name == name; });
  }
  const auto* n = reinterpret_cast<const uint8_t*>(name.data());
  // The name check refuses empty and upper-case names, so the lower-case comparisons need not
  // catch "Connection".
  return nghttp2_check_header_name(n, name.size()) != 0 && !IsConnectionSpecific(name) &&
         (name != "te" || value == "trailers");
}

}  // namespace kelm::rpc::http2
