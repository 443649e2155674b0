// Outgoing TCP connections, beside Listen: a connect bounded by a deadline
// and the poll wait that bounds it.
#pragma once

#include <chrono>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"

namespace kelm::net {

// A connected non-blocking socket to `host` (a name, or an address literal
// without brackets) at the decimal `port`, trying each address the name has
// in turn, with TCP_NODELAY on: what a client sends is small and waits for
// its answer. The lookup runs before the deadline and is not bounded by it.
// Failures: kDeadlineExceeded when a connect is still under way at
// `deadline`; kUnavailable with "lookup <host>: ...", "socket: ..." or
// "connect to <host>:<port>: connection refused" (an IPv6 host in brackets)
// for the last address's fault.
StatusOr<Fd> Dial(std::string_view host, std::string_view port,
                  std::chrono::steady_clock::time_point deadline);

// Waits for `events` on `fd` until `deadline`: the revents, 0 at the
// deadline, or -1 with errno set. Interrupted waits go on.
int PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace kelm::net
