#include "rpc/http2/admission.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "rpc/http2/base64.h"
#include "rpc/http2/grpc_timeout.h"

namespace kelm::rpc::http2 {
namespace {

constexpr std::string_view kGrpcContentType = "application/grpc";

// True for a gRPC content type; `subtype` gets what follows '+' or ';'.
bool ParseContentType(std::string_view value, std::string_view* subtype) {
  if (!value.starts_with(kGrpcContentType)) return false;
  if (value.size() == kGrpcContentType.size()) {
    *subtype = {};
    return true;
  }
  const char sep = value[kGrpcContentType.size()];
  if (sep != '+' && sep != ';') return false;
  *subtype = value.substr(kGrpcContentType.size() + 1);
  return true;
}

// Fields that carry the call's own framing and never reach the handler.
bool IsReservedField(std::string_view name) {
  return name == "te" || name == "grpc-timeout" || name == "grpc-encoding" ||
         name == "grpc-message" || name == "grpc-status" || name == "grpc-message-type";
}

bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

bool IsRequestPseudoHeader(std::string_view name) {
  return name == ":method" || name == ":scheme" || name == ":path" || name == ":authority" ||
         name == ":protocol";
}

Refused Refuse(int http_status, Code code, std::string message, std::string content_type) {
  return Refused{http_status, code, std::move(message), std::move(content_type)};
}

}  // namespace

bool IsWellFormedRequestField(const RequestHead& so_far, std::string_view name,
                              std::string_view value) {
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  if (nghttp2_check_header_value(v, value.size()) == 0) return false;
  const auto& fields = so_far.fields;
  if (!name.empty() && name[0] == ':') {
    return IsRequestPseudoHeader(name) && (fields.empty() || fields.back().name[0] == ':') &&
           std::none_of(fields.begin(), fields.end(),
                        [&](const HeaderField& f) { return f.name == name; });
  }
  const auto* n = reinterpret_cast<const uint8_t*>(name.data());
  return nghttp2_check_header_name(n, name.size()) != 0 && !IsConnectionSpecific(name) &&
         (name != "te" || value == "trailers");
}

std::variant<Admitted, Refused> Admit(RequestHead&& head, const MethodRegistry& registry) {
  Admitted call;
  if (auto refused = AdmitInto(std::move(head), registry, call)) return *std::move(refused);
  return call;
}

std::optional<Refused> AdmitInto(RequestHead&& head, const MethodRegistry& registry,
                                 Admitted& call) {
  call.service.clear();
  call.method.clear();
  call.resolved = {};
  call.timeout.reset();
  call.metadata.Clear();
  Metadata& md = call.metadata;
  std::size_t authority_count = 0, host_count = 0;
  const std::string* host = nullptr;
  const std::string* method = nullptr;
  const std::string* path = nullptr;
  const std::string* encoding = nullptr;
  bool grpc_content_type = false;
  // The last malformed grpc-timeout or -bin value decides the message.
  std::string header_error;

  // Fields that `host`, `method`, `path` and `encoding` point at are never
  // moved from.
  for (HeaderField& f : head.fields) {
    const std::string& name = f.name;
    if (name.starts_with(':')) {
      if (name == ":authority") {
        ++authority_count;
        md.Append(std::move(f.name), std::move(f.value));
      } else if (name == ":method") {
        method = &f.value;
      } else if (name == ":path") {
        path = &f.value;
      }
      continue;
    }
    if (name == "content-type") {
      // The type of our answers is decided here, so that the value can move
      // into the metadata.
      std::string_view subtype;
      if (ParseContentType(f.value, &subtype)) {
        grpc_content_type = true;
        call.content_type.assign(kGrpcContentType);
        if (!subtype.empty()) call.content_type.append("+").append(subtype);
      }
      md.Append(std::move(f.name), std::move(f.value));
    } else if (name == "host") {
      ++host_count;
      host = &f.value;
    } else if (name == "grpc-timeout") {
      auto timeout = ParseGrpcTimeout(f.value);
      if (timeout.ok()) {
        call.timeout = *timeout;
      } else {
        header_error = "malformed grpc-timeout: " + timeout.status().message();
      }
    } else if (name == "grpc-encoding") {
      encoding = &f.value;
    } else if (IsReservedField(name)) {
      continue;
    } else if (name.ends_with("-bin")) {
      auto decoded = DecodeBase64(f.value);
      if (decoded.ok()) {
        md.Append(name, std::move(decoded).value());
      } else {
        header_error = "malformed binary metadata " + Quote(f.value) + " in header " + Quote(name) +
                       ": " + decoded.status().message();
      }
    } else {
      md.Append(std::move(f.name), std::move(f.value));
    }
  }

  if (!grpc_content_type) call.content_type.assign(kGrpcContentType);

  if (host_count > 1 || authority_count > 1) {
    return Refuse(400, Code::kInternal,
                  "num values of :authority: " + std::to_string(authority_count) +
                      ", num values of host: " + std::to_string(host_count) +
                      ", both must only have 1 value as per HTTP/2 spec",
                  std::move(call.content_type));
  }
  if (host != nullptr && authority_count == 0) md.Append(":authority", *host);

  if (!grpc_content_type) {
    // Only content-type fields reach that key: its last value is the last field's.
    const auto types = md.Get("content-type");
    return Refuse(415, Code::kInvalidArgument,
                  "invalid gRPC request content-type " +
                      Quote(types.empty() ? std::string_view() : std::string_view(types.back())),
                  std::move(call.content_type));
  }
  if (!header_error.empty()) {
    return Refuse(400, Code::kInternal, std::move(header_error), std::move(call.content_type));
  }
  if (method == nullptr || *method != "POST") {
    return Refuse(405, Code::kInternal,
                  "Received a HEADERS frame with :method " +
                      Quote(method ? *method : std::string_view()) + " which should be POST",
                  std::move(call.content_type));
  }

  // One leading '/' goes; the last remaining '/' splits service from method.
  std::string_view full = path ? std::string_view(*path) : std::string_view();
  std::string_view rest = full;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    return Refuse(200, Code::kUnimplemented, "malformed method name: " + Quote(full),
                  std::move(call.content_type));
  }
  const std::string_view service = rest.substr(0, slash);
  const std::string_view method_name = rest.substr(slash + 1);
  const ResolvedMethod resolved = registry.Resolve(service, method_name);
  if (resolved.service == nullptr) {
    return Refuse(200, Code::kUnimplemented, "unknown service " + std::string(service),
                  std::move(call.content_type));
  }
  if (resolved.method == nullptr) {
    return Refuse(
        200, Code::kUnimplemented,
        "unknown method " + std::string(method_name) + " for service " + std::string(service),
        std::move(call.content_type));
  }
  if (encoding != nullptr && !encoding->empty() && *encoding != "identity") {
    return Refuse(200, Code::kUnimplemented,
                  "grpc: Decompressor is not installed for grpc-encoding " + Quote(*encoding),
                  std::move(call.content_type));
  }

  call.service = service;
  call.method = method_name;
  call.resolved = resolved;
  return std::nullopt;
}

}  // namespace kelm::rpc::http2
