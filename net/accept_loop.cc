/*
 * Drives accepting through caller-supplied callbacks, so a script can stand in for the kernel. The
 * wait between failures is the only state kept from one round to the next.
 */
#include "net/accept_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <string>
#include <thread>

#include "net/listener.h"

namespace kelm::net {
namespace {

constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};

bool IsTemporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == ECONNRESET ||
         err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT;
}

}  // namespace

Status RunAcceptLoop(std::string_view listen_addr, const AcceptLoopHooks& hooks) {
  assert(hooks.accept && hooks.handoff);
  std::chrono::milliseconds delay{0};
  for (;;) {
    const AcceptResult r = hooks.accept();
    if (r.fd >= 0) {
      delay = std::chrono::milliseconds{0};
      hooks.handoff(r.fd);
      continue;
    }
    // Asked before the error is classified: a stop that closes the listener shows up here as
    // EBADF, and a temporary error during a stop must not start another wait.
    if (hooks.stopped && hooks.stopped()) return Status::Ok();
    if (!IsTemporary(r.error)) {
      return UnknownError("accept tcp " + std::string(listen_addr) +
                          ": accept: " + ErrnoText(r.error));
    }
    // Failures in a row wait 5, 10, 20 and so on to 640 ms, then 1000, because 1280 is over the
    // cap.
    delay = delay.count() == 0 ? kFirstDelay : std::min(delay * 2, kMaxDelay);
    if (hooks.sleep) {
      hooks.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
}

AcceptResult AcceptOn(int listen_fd) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

}  // namespace kelm::net
