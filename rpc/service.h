// What a generated or hand-written service binding hands to the server: a
// constant descriptor naming the service and its unary methods, each with a
// handler that decodes the request and calls the implementation.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/status.h"

namespace kelm::rpc {

class CallContext;

using Message = google::protobuf::Message;
using Response = StatusOr<std::unique_ptr<Message>>;

// Fills a fresh request from the call's message bytes; a failure is already
// the call's final status.
using Decoder = std::function<Status(Message* request)>;

// Handed to an interceptor with every call.
struct UnaryServerInfo {
  void* server;                  // the registered implementation
  std::string_view full_method;  // "/pkg.Service/Method"
};

// Calls the implementation with the context and request it is given.
using UnaryInvoker = std::function<Response(CallContext& ctx, const Message& request)>;

using UnaryServerInterceptor =
    std::function<Response(CallContext& ctx, const Message& request, const UnaryServerInfo& info,
                           const UnaryInvoker& invoke)>;

using MethodHandler = Response (*)(void* srv, CallContext& ctx, const Decoder& dec,
                                   const UnaryServerInterceptor* interceptor);

struct MethodDesc {
  std::string_view method_name;
  MethodHandler handler;
};

struct ServiceDesc {
  std::string_view service_name;
  std::string_view handler_type;  // the interface an implementation must offer
  std::span<const MethodDesc> methods;
  std::string_view metadata;  // the schema file that declares the service
};

// Anything that registers services the way the server does.
class ServiceRegistrar {
 public:
  virtual void RegisterService(const ServiceDesc& desc, void* impl) = 0;

 protected:
  ~ServiceRegistrar() = default;
};

}  // namespace kelm::rpc
