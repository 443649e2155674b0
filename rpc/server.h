// rpc -- a small gRPC server: unary calls over HTTP/2 on plain TCP.
//
// Offers: service registration from a constant descriptor, Serve() on a
// listener (the calling thread runs the accept loop; one event loop per core
// owns the connections handed to it), call admission, deadlines, trailing
// metadata and statuses. Leaves to others: the services themselves, the
// listener (net) and the program's own log.
#pragma once

#include <memory>

#include "base/status.h"
#include "net/listener.h"
#include "rpc/server_options.h"
#include "rpc/service.h"

namespace kelm::rpc {

class Server : public ServiceRegistrar {
 public:
  explicit Server(ServerOptions options = {});
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refusals (after Serve, or a service registered twice) end the process
  // with one FATAL line of the diagnostic log.
  void RegisterService(const ServiceDesc& desc, void* impl) override;

  // Blocks until serving fails, or Stop() is called (then OK). Once per
  // server: a second call fails at once.
  Status Serve(net::Listener listener);

  // Ends Serve(): the accept loop returns and no connection is taken any
  // more. The connections taken go on until the server is destroyed.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::rpc
