// The program's implementation of core.Core. It holds no state: one instance
// serves every call, concurrently, without a lock.
#pragma once

#include "services/proto/core_grpc.pb.h"

namespace core {

class server : public UnimplementedCoreServer {};

}  // namespace core
