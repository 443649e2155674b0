/*
 * Applies TCP settings to a descriptor through one helper that drops setsockopt's result, so an
 * option the kernel refuses does not keep the later ones from being tried.
 */
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kelm::net {
namespace {

// With these values a silent peer is given up after about 15 + 9 * 15 = 150 seconds.
constexpr int kKeepIdleSeconds = 15;
constexpr int kKeepIntervalSeconds = 15;
constexpr int kKeepProbes = 9;

void Set(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void ConfigureAcceptedSocket(int fd) {
  Set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  Set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
  Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
  Set(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes);
}

void LimitUnsentBytes(int fd, int bytes) {
  if (bytes > 0) Set(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}

}  // namespace kelm::net
