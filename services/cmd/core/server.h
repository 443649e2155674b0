// The program's implementation of core.Core. It holds no state: one instance
// serves every call, concurrently, without a lock.
#pragma once

#include <memory>

#include "services/proto/core_grpc.pb.h"

namespace core {

class server : public UnimplementedCoreServer {
 public:
  // Logs the client's "version" metadata and the SDK version it names, adds
  // the trailer "trailer-key: val" and answers status true, message "ok".
  kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> Check(kelm::rpc::CallContext& ctx,
                                                             const HealthCheckRequest& in) override;
};

}  // namespace core
