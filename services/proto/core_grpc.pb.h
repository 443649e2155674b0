// The binding of the service core.Core to the RPC server: the interface an
// implementation offers, the default base every implementation derives from,
// the service descriptor, its one handler and the registration; and the
// client side, CoreClient.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/status.h"
#include "kelm/proto/core.pb.h"
#include "kelm/proto/health.pb.h"
#include "rpc/call_context.h"
#include "rpc/client.h"
#include "rpc/service.h"

namespace core {

class UnimplementedCoreServer;

class CoreServer {
 public:
  virtual ~CoreServer() = default;

  virtual kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> Check(
      kelm::rpc::CallContext& ctx, const HealthCheckRequest& request) = 0;

 private:
  // Only UnimplementedCoreServer can name this key, so only it can define the
  // marker below: every implementation has to derive from it.
  class EmbedKey {
    friend class UnimplementedCoreServer;
    EmbedKey() = default;
  };
  friend class UnimplementedCoreServer;

 public:
  virtual void mustEmbedUnimplementedCoreServer(EmbedKey) = 0;
};

// Answers every operation an implementation does not define itself.
class UnimplementedCoreServer : public CoreServer {
 public:
  kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> Check(
      kelm::rpc::CallContext& ctx, const HealthCheckRequest& request) override;
  void mustEmbedUnimplementedCoreServer(EmbedKey) final {}
  // Called at registration; a base reached through an empty reference would
  // fail here, at start-up, rather than at the first call.
  void testEmbeddedByValue() const {}
};

kelm::rpc::Response Core_Check_Handler(void* srv, kelm::rpc::CallContext& ctx,
                                       const kelm::rpc::Decoder& dec,
                                       const kelm::rpc::UnaryServerInterceptor* interceptor);

extern const kelm::rpc::ServiceDesc Core_ServiceDesc;

void RegisterCoreServer(kelm::rpc::ServiceRegistrar* s, CoreServer* srv);

// Calls core.Core on the server at `address` ("host:port"), each call on a
// connection of its own (see rpc/client.h).
class CoreClient {
 public:
  explicit CoreClient(std::string address) : address_(std::move(address)) {}

  kelm::StatusOr<HealthCheckResponse> Check(const HealthCheckRequest& request,
                                            const kelm::rpc::CallOptions& options) const;

 private:
  std::string address_;
};

}  // namespace core
