/*
 * Starts and ends the real server for the end-to-end tests, checks its start-up line, and gives
 * them wildcard sockets and raw reads. One probe for a dual-stack IPv6 socket decides both the
 * host that line must name and the family of the test sockets, so these compete for a port as the
 * server's own would.
 */
#include "test/e2e/e2e_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <utility>

namespace kelm::test {

// Tries the real steps, since IPv6 may be present but unable to take IPv4 clients. The port stays
// 0, so the probe cannot collide with one in use.
bool DualStack() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  const bool ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string ExpectedHost() { return DualStack() ? "[::]" : "0.0.0.0"; }

// fd_ and port_ are set last, so a failed socket, bind or listen leaves ok() false and port() 0.
WildcardSocket::WildcardSocket(uint16_t port, bool listening, bool reuse) {
  const bool v6 = DualStack();
  Fd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  const int on = 1;
  if (reuse) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    const int off = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || (listening && listen(fd.get(), 16) != 0)) return;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel chose the number at bind, so it is read back.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  fd_ = std::move(fd);
}

uint16_t FreePort() {
  WildcardSocket s(0, false);
  EXPECT_TRUE(s.ok());
  return s.port();
}

::testing::AssertionResult StartCore(CoreProcess& core, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  if (Status s = core.Start(CORE_BINARY, args, env); !s.ok()) {
    return ::testing::AssertionFailure() << "cannot start core: " << s.message();
  }
  const std::string err = core.Stderr();
  // Finding the line at position 0 is a prefix test: anything printed before it fails the start.
  if (err.rfind(core.startup_line(), 0) != 0) {
    return ::testing::AssertionFailure() << "not the first line on stderr: \"" << err << "\"";
  }
  static const std::regex kLine("^" + kDateTime +
                                R"(server listening at (\[::\]|0\.0\.0\.0):(\d{1,5})\n$)");
  std::smatch m;
  if (!std::regex_match(core.startup_line(), m, kLine)) {
    return ::testing::AssertionFailure() << "not a start-up line: \"" << err << "\"";
  }
  if (m[1] != ExpectedHost()) {
    return ::testing::AssertionFailure() << "host " << m[1] << ", want " << ExpectedHost();
  }
  return ::testing::AssertionSuccess();
}

ProcessResult EndCore(CoreProcess& core, int sig) {
  ProcessResult r = core.End(sig);
  EXPECT_EQ(r.out, "");
  return r;
}

Received ReadRaw(int fd, std::chrono::milliseconds limit) {
  Received r;
  // One deadline covers the whole read, so bytes that trickle in cannot stretch `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted wait starts again with only the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return r;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // Zero bytes is an orderly close, and an error such as a reset counts as the end too; bytes
      // already read are kept.
      r.ended = true;
      return r;
    }
  }
}

}  // namespace kelm::test
