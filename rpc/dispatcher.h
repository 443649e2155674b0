// The server's side of every call: the registered services, the
// interceptor, and running a call whose method admission resolved. The
// transport reaches it as its CallHandler.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/http2/session.h"
#include "rpc/server_options.h"
#include "rpc/service.h"

namespace kelm::rpc {

class Dispatcher final : public ServiceRegistrar, public http2::CallHandler {
 public:
  // `options` must outlive the dispatcher.
  explicit Dispatcher(const ServerOptions& options) : options_(options) {}

  // A service registered twice ends the process with one FATAL line.
  void RegisterService(const ServiceDesc& desc, void* impl) override;

  http2::ResolvedMethod Resolve(std::string_view service, std::string_view method) const override;
  Status Invoke(const http2::Admitted& call, CallContext& ctx, std::string_view request,
                std::string* response) override;

 private:
  struct Registered {
    const ServiceDesc* desc;
    void* impl;
  };

  const ServerOptions& options_;
  // Written only before serving starts, so calls read it without a lock; a
  // deque, so what Resolve() hands out stays where it is.
  std::deque<Registered> services_;
};

}  // namespace kelm::rpc
