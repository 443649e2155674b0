/*
 * Links the typed CoreServer interface to the untyped RPC server, and gives the client its call.
 * RegisterCoreServer hands the registrar the descriptor and the implementation as a void pointer;
 * for each call Core_Check_Handler decodes the request, casts the pointer back and runs Check,
 * directly or through an interceptor.
 */
#include "services/proto/core_grpc.pb.h"

namespace core {
namespace {

constexpr std::string_view kCheckMethod = "/core.Core/Check";

kelm::rpc::Response ToResponse(kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> result) {
  if (!result.ok()) return result.status();
  // Ownership moves to a pointer to the base Message, the form in which Response takes a result.
  return std::unique_ptr<kelm::rpc::Message>(std::move(*result));
}

constexpr kelm::rpc::MethodDesc kMethods[] = {
    {"Check", &Core_Check_Handler},
};

}  // namespace

kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> UnimplementedCoreServer::Check(
    kelm::rpc::CallContext&, const HealthCheckRequest&) {
  return kelm::Status(kelm::Code::kUnimplemented, "method Check not implemented");
}

kelm::rpc::Response Core_Check_Handler(void* srv, kelm::rpc::CallContext& ctx,
                                       const kelm::rpc::Decoder& dec,
                                       const kelm::rpc::UnaryServerInterceptor* interceptor) {
  HealthCheckRequest request;
  // A request that fails to decode ends here; neither the interceptor nor Check sees it.
  if (kelm::Status s = dec(&request); !s.ok()) return s;
  // Correct only because registration converts from a CoreServer pointer; a void pointer made from
  // a derived class could hold another address.
  auto* server = static_cast<CoreServer*>(srv);
  if (interceptor == nullptr) return ToResponse(server->Check(ctx, request));
  const kelm::rpc::UnaryServerInfo info{srv, kCheckMethod};
  const kelm::rpc::UnaryInvoker invoke = [server](kelm::rpc::CallContext& c,
                                                  const kelm::rpc::Message& req) {
    // The interceptor chooses the message it passes on, so its type is checked, and a wrong one
    // becomes an Internal error.
    const auto* typed = dynamic_cast<const HealthCheckRequest*>(&req);
    if (typed == nullptr) {
      return kelm::rpc::Response(
          kelm::Status(kelm::Code::kInternal, "grpc: request is not a core.HealthCheckRequest"));
    }
    return ToResponse(server->Check(c, *typed));
  };
  return (*interceptor)(ctx, request, info, invoke);
}

const kelm::rpc::ServiceDesc Core_ServiceDesc = {
    .service_name = "core.Core",
    .handler_type = "core.CoreServer",
    .methods = kMethods,
    .metadata = "kelm/proto/core.proto",
};

void RegisterCoreServer(kelm::rpc::ServiceRegistrar* s, CoreServer* srv) {
  if (auto* base = dynamic_cast<UnimplementedCoreServer*>(srv)) base->testEmbeddedByValue();
  s->RegisterService(Core_ServiceDesc, static_cast<void*>(srv));
}

kelm::StatusOr<HealthCheckResponse> CoreClient::Check(const HealthCheckRequest& request,
                                                      const kelm::rpc::CallOptions& options) const {
  HealthCheckResponse response;
  if (kelm::Status s =
          kelm::rpc::UnaryCall(address_, "/core.Core/Check", request, &response, options);
      !s.ok()) {
    // On failure only the status is returned; whatever response holds is dropped.
    return s;
  }
  return response;
}

}  // namespace core
