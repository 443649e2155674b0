/*
 * Opens client connections without blocking past a deadline, apart from the name lookup. Dial
 * resolves the host, then starts a non-blocking connect to each address in turn and lets PollUntil
 * wait for the outcome. One deadline is shared by all the addresses, so time spent on the first is
 * lost to the next.
 */
#include "net/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "net/listener.h"

namespace kelm::net {
namespace {

using Clock = std::chrono::steady_clock;

Status Unavailable(const std::string& what, int err) {
  return Status(Code::kUnavailable, what + ": " + ErrnoText(err));
}

}  // namespace

int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each pass, so interrupted waits do not push the deadline back.
    const auto left = deadline - Clock::now();
    // A deadline already past gives 0 without a poll, even if the descriptor is ready.
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so we never wake just before the deadline and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    // poll takes an int, about 24.8 days of milliseconds. A longer wait is cut to that, and the
    // loop polls again for the rest.
    const int n = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // May hold POLLERR or POLLHUP, which poll reports unasked, so a positive result does not prove
    // that the wanted event came.
    if (n > 0) return p.revents;
  }
}

StatusOr<Fd> Dial(std::string_view host_text, std::string_view port_text,
                  Clock::time_point deadline) {
  const std::string host(host_text);
  const std::string port(port_text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rv = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rv != 0) {
    return Status(Code::kUnavailable, "lookup " + host + ": " + ::gai_strerror(rv));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  const std::string address =
      (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + port;

  Status last = Status(Code::kUnavailable, "no address for " + host);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Unavailable("socket", errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int revents = PollUntil(fd.get(), POLLOUT, deadline);
        // Ends the whole dial, since no time is left for further addresses.
        if (revents == 0) return Status(Code::kDeadlineExceeded, "connect to " + address);
        // A refused connect wakes the poll as well, so the outcome has to be read from SO_ERROR,
        // which is 0 once connected.
        socklen_t len = sizeof err;
        // A failed poll or getsockopt leaves its own errno.
        if (revents < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      last = Unavailable("connect to " + address, err);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return last;
}

}  // namespace kelm::net
