// The server's options: the transport's timers and limits (each a named
// field holding the value in force by default), its threads and the
// interceptor around calls. The program builds its server with the
// defaults only; tests shorten the timers.
#pragma once

#include "rpc/http2/transport_options.h"
#include "rpc/service.h"

namespace kelm::rpc {

struct ServerOptions : http2::TransportOptions {
  // Event loops owning connections; 0 means one per CPU the process may run on.
  unsigned worker_threads = 0;

  // Runs around every unary call when set.
  UnaryServerInterceptor unary_interceptor;
};

}  // namespace kelm::rpc
