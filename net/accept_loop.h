// The server's accept loop: accept, hand over, repeat. Temporary failures
// back off quietly; anything else ends serving with its text.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/status.h"

namespace kelm::net {

// One accept: fd >= 0 on success, else fd == -1 and error holds errno.
struct AcceptResult {
  int fd = -1;
  int error = 0;
};

struct AcceptLoopHooks {
  std::function<AcceptResult()> accept;                  // required
  std::function<void(int fd)> handoff;                   // required; owns fd from then on
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep this thread
  std::function<bool()> stopped;                         // empty: never stopped
};

// Runs until an accept fails for good. A failure while stopped() is true is
// the server's stop and returns OK; other non-temporary failures return
// "accept tcp <listen_addr>: accept: <description>" (kUnknown).
//
// Temporary failures (EINTR, EMFILE, ENFILE, ECONNRESET, ECONNABORTED,
// EAGAIN/EWOULDBLOCK, ETIMEDOUT) wait 5 ms, doubling per failure in a row up
// to 1 s; the next success resets the wait. Nothing is logged for them.
Status RunAcceptLoop(std::string_view listen_addr, const AcceptLoopHooks& hooks);

// accept4(SOCK_CLOEXEC) on a listening fd; the accepted socket is blocking.
AcceptResult AcceptOn(int listen_fd);

}  // namespace kelm::net
