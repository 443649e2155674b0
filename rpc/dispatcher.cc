/*
 * Keeps the table of registered services, looks names up in it and runs the resolved calls.
 * Resolve hands out pointers to a table entry and a method descriptor; they travel in the admitted
 * call, and Invoke casts them back without a null check, so both lookups must have succeeded
 * first. Invoke then decodes, runs the handler and leaves a length-prefixed message in the
 * response.
 */
#include "rpc/dispatcher.h"

#include "base/quote.h"
#include "rpc/codec.h"
#include "rpc/diag_log.h"
#include "rpc/http2/message_framer.h"

namespace kelm::rpc {

void Dispatcher::RegisterService(const ServiceDesc& desc, void* impl) {
  // The implementation's type is checked by the compiler: the binding's
  // registration function takes only implementations of its interface.
  for (const Registered& r : services_) {
    if (r.desc->service_name == desc.service_name) {
      Diag().Fatal("core",
                   "grpc: Server.RegisterService found duplicate service registration for " +
                       Quote(desc.service_name));
    }
  }
  // Only addresses are stored, so the descriptor and the implementation must outlive their use
  // here.
  services_.push_back(Registered{&desc, impl});
}

http2::ResolvedMethod Dispatcher::Resolve(std::string_view service, std::string_view method) const {
  for (const Registered& r : services_) {
    if (r.desc->service_name != service) continue;
    for (const MethodDesc& m : r.desc->methods) {
      if (m.method_name == method) return {&r, &m};
    }
    // A service without a method lets admission answer "unknown method" instead of "unknown
    // service".
    return {&r, nullptr};
  }
  return {};
}

Status Dispatcher::Invoke(const http2::Admitted& call, CallContext& ctx, std::string_view request,
                          std::string* response) {
  const auto* r = static_cast<const Registered*>(call.resolved.service);
  const auto* method = static_cast<const MethodDesc*>(call.resolved.method);
  // Captures a view, not the bytes: the handler may decode only while the request buffer lives.
  const Decoder decode = [request](Message* msg) -> Status {
    Status s = Unmarshal(request, msg);
    if (s.ok()) return s;
    return Status(Code::kInternal, "grpc: error unmarshalling request: " + s.message());
  };
  const UnaryServerInterceptor* interceptor =
      options_.unary_interceptor ? &options_.unary_interceptor : nullptr;
  Response result = method->handler(r->impl, ctx, decode, interceptor);
  if (!result.ok()) return result.status();
  // An OK result can still hold a null pointer, which must be caught before the dereference below.
  if (*result == nullptr) {
    return Status(Code::kInternal, "grpc: error while marshaling: no response message");
  }

  constexpr std::size_t kPrefix = http2::MessageFramer::kPrefixSize;
  // The size is known only after encoding, so room for the prefix comes first and the message is
  // appended behind it without a later move. The error returns below do not clear the buffer;
  // callers must go by the status.
  response->assign(kPrefix, '\0');
  if (Status s = MarshalAppend(**result, response); !s.ok()) {
    Diag().Log(Severity::kError, "core", "grpc: server failed to encode response: " + s.message());
    return Status(Code::kInternal, "grpc: error while marshaling: " + s.message());
  }
  const std::size_t size = response->size() - kPrefix;
  // The limit excludes the prefix, and a message of exactly the limit passes.
  if (size > options_.max_send_message_bytes) {
    return Status(Code::kResourceExhausted,
                  "grpc: trying to send message larger than max (" + std::to_string(size) +
                      " vs. " + std::to_string(options_.max_send_message_bytes) + ")");
  }
  http2::MessageFramer::WritePrefix(static_cast<uint32_t>(size), response->data());
  return Status::Ok();
}

}  // namespace kelm::rpc
