#include "rpc/http2/admission.h"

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

// What the rows of the order table read, gathered in one pass over the head.
// The pointers point into the head, at fields that are never moved from.
struct HeadFacts {
  std::size_t authority_count = 0, host_count = 0;
  const std::string* host = nullptr;
  const std::string* method = nullptr;
  std::string* path = nullptr;  // moved into the call once it is admitted
  const std::string* encoding = nullptr;
  bool grpc_content_type = false;
  std::string header_error;  // the last malformed grpc-timeout or -bin value
};

void CollectContentType(HeaderField& f, HeadFacts& facts, Admitted& call) {
  // The type of our answers is decided here, so that the value can move
  // into the metadata.
  std::string_view subtype;
  if (ParseContentType(f.value, &subtype)) {
    facts.grpc_content_type = true;
    call.content_type.assign(kGrpcContentType);
    if (!subtype.empty()) call.content_type.append("+").append(subtype);
  }
  call.metadata.Append(std::move(f.name), std::move(f.value));
}

void CollectTimeout(const HeaderField& f, HeadFacts& facts, Admitted& call) {
  auto timeout = ParseGrpcTimeout(f.value);
  if (timeout.ok()) {
    call.timeout = *timeout;
  } else {
    facts.header_error = "malformed grpc-timeout: " + timeout.status().message();
  }
}

void CollectBinary(HeaderField& f, HeadFacts& facts, Admitted& call) {
  auto decoded = DecodeBase64(f.value);
  if (decoded.ok()) {
    call.metadata.Append(f.name, std::move(decoded).value());
  } else {
    facts.header_error = "malformed binary metadata " + Quote(f.value) + " in header " +
                         Quote(f.name) + ": " + decoded.status().message();
  }
}

// One pass over the head: the metadata, timeout and content type go into
// `call`, what the order table judges into the facts returned.
HeadFacts CollectHead(RequestHead& head, Admitted& call) {
  call.path.clear();
  call.service_at = call.service_size = call.method_at = 0;
  call.resolved = {};
  call.timeout.reset();
  call.metadata.Clear();
  HeadFacts facts;
  for (HeaderField& f : head.fields) {
    // A view compares the length first: most names differ from each literal
    // there, and std::string's operator== would call memcmp for each.
    const std::string_view name = f.name;
    if (name.starts_with(':')) {
      if (name == ":authority") {
        ++facts.authority_count;
        call.metadata.Append(std::move(f.name), std::move(f.value));
      } else if (name == ":method") {
        facts.method = &f.value;
      } else if (name == ":path") {
        facts.path = &f.value;
      }
    } else if (name == "content-type") {
      CollectContentType(f, facts, call);
    } else if (name == "host") {
      ++facts.host_count;
      facts.host = &f.value;
    } else if (name == "grpc-timeout") {
      CollectTimeout(f, facts, call);
    } else if (name == "grpc-encoding") {
      facts.encoding = &f.value;
    } else if (IsReservedField(name)) {
      continue;
    } else if (name.ends_with("-bin")) {
      CollectBinary(f, facts, call);
    } else {
      call.metadata.Append(std::move(f.name), std::move(f.value));
    }
  }
  if (!facts.grpc_content_type) call.content_type.assign(kGrpcContentType);
  return facts;
}

std::optional<Refused> Refuse(int http_status, Code code, std::string message, Admitted& call) {
  return Refused{http_status, code, std::move(message), std::move(call.content_type)};
}

// Rows 5 and 6: one leading '/' goes; the last remaining '/' splits service
// from method, which the registry then looks up. A path it resolves moves into
// the call, as long as the names it knows; any other leaves with the head.
std::optional<Refused> ResolvePath(std::string* path, const MethodRegistry& registry,
                                   Admitted& call) {
  const std::string_view full = path ? std::string_view(*path) : std::string_view();
  const std::size_t service_at = full.starts_with('/') ? 1 : 0;
  const std::size_t slash = full.rfind('/');
  if (slash == std::string_view::npos || slash < service_at) {
    return Refuse(200, Code::kUnimplemented, "malformed method name: " + Quote(full), call);
  }
  const std::string_view service = full.substr(service_at, slash - service_at);
  const std::string_view method = full.substr(slash + 1);
  const ResolvedMethod resolved = registry.Resolve(service, method);
  if (resolved.service == nullptr) {
    return Refuse(200, Code::kUnimplemented, "unknown service " + std::string(service), call);
  }
  if (resolved.method == nullptr) {
    return Refuse(200, Code::kUnimplemented,
                  "unknown method " + std::string(method) + " for service " + std::string(service),
                  call);
  }
  call.path = std::move(*path);
  call.resolved = resolved;
  call.service_at = service_at;
  call.service_size = service.size();
  call.method_at = slash + 1;
  return std::nullopt;
}

// The order table of admission.h, one row after the other.
std::optional<Refused> Decide(HeadFacts& facts, const MethodRegistry& registry, Admitted& call) {
  if (facts.host_count > 1 || facts.authority_count > 1) {
    return Refuse(400, Code::kInternal,
                  "num values of :authority: " + std::to_string(facts.authority_count) +
                      ", num values of host: " + std::to_string(facts.host_count) +
                      ", both must only have 1 value as per HTTP/2 spec",
                  call);
  }
  if (facts.host != nullptr && facts.authority_count == 0) {
    call.metadata.Append(":authority", *facts.host);
  }
  if (!facts.grpc_content_type) {
    // Only content-type fields reach that key: its last value is the last field's.
    const auto types = call.metadata.Get("content-type");
    return Refuse(415, Code::kInvalidArgument,
                  "invalid gRPC request content-type " +
                      Quote(types.empty() ? std::string_view() : std::string_view(types.back())),
                  call);
  }
  if (!facts.header_error.empty()) {
    return Refuse(400, Code::kInternal, std::move(facts.header_error), call);
  }
  if (facts.method == nullptr || *facts.method != "POST") {
    return Refuse(405, Code::kInternal,
                  "Received a HEADERS frame with :method " +
                      Quote(facts.method ? *facts.method : std::string_view()) +
                      " which should be POST",
                  call);
  }
  if (auto refused = ResolvePath(facts.path, registry, call)) return refused;
  if (facts.encoding != nullptr && !facts.encoding->empty() && *facts.encoding != "identity") {
    return Refuse(200, Code::kUnimplemented,
                  "grpc: Decompressor is not installed for grpc-encoding " + Quote(*facts.encoding),
                  call);
  }
  return std::nullopt;
}

}  // namespace

std::variant<Admitted, Refused> Admit(RequestHead&& head, const MethodRegistry& registry) {
  Admitted call;
  if (auto refused = AdmitInto(std::move(head), registry, call)) return *std::move(refused);
  return call;
}

std::optional<Refused> AdmitInto(RequestHead&& head, const MethodRegistry& registry,
                                 Admitted& call) {
  HeadFacts facts = CollectHead(head, call);
  return Decide(facts, registry, call);
}

}  // namespace kelm::rpc::http2
