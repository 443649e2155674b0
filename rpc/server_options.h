// The server's options: the transport's timers and limits (each a named
// field holding the value in force by default), its threads, its memory
// budget and the interceptor around calls. The program builds its server
// with the defaults only; tests shorten the timers.
#pragma once

#include <cstddef>

#include "rpc/http2/transport_options.h"
#include "rpc/server_memory.h"
#include "rpc/service.h"

namespace kelm::rpc {

struct ServerOptions : http2::TransportOptions {
  // Event loops owning connections; 0 means one per CPU the process may run on.
  unsigned worker_threads = 0;

  // Memory held for the clients of all connections together, counted as
  // for max_connection_memory_bytes. Past it, the connections whose calls
  // that have not run hold the most for the longest without growing are
  // asked to reset them (REFUSED_STREAM), whatever their size, until the
  // server is back below it; past it by a 32nd, connections above an equal
  // share also refuse new streams and shed on their own. By default 1 GiB,
  // or what the cgroup's memory limit leaves once what the budget does not
  // count has room: 96 MiB set aside (the allocator's slack, up to 64 MiB;
  // the process's base, about 7 MiB, and 1,800 idle connections at 14 KiB),
  // then three quarters of the rest (the last quarter for what the kernel
  // charges to the cgroup and the accounts' unreported batches), at least a
  // quarter of the limit: 512 MiB gives 312 MiB, 256 MiB 120 MiB, 128 MiB
  // 32 MiB; 1 GiB from a limit of 1,461 MiB on.
  std::size_t server_memory_budget_bytes = DefaultServerMemoryBudget();

  // Runs around every unary call when set.
  UnaryServerInterceptor unary_interceptor;
};

}  // namespace kelm::rpc
