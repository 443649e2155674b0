#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/listener.h"
#include "test/support/loopback_port.h"

namespace kelm::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(DialTest, ConnectsNonBlockingWithNoDelay) {
  StatusOr<Listener> listener = Listen("tcp", ":0");
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  const std::string port = PortOf(listener->Addr());
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // The dual-stack socket takes IPv6 too.
  if (listener->Addr().rfind("[::]:", 0) == 0) hosts.push_back("::1");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const StatusOr<Fd> fd = Dial(host, port, Clock::now() + 5s);
    ASSERT_TRUE(fd.ok()) << fd.status().message();
    EXPECT_EQ(PeerPort(fd->get()), std::stoi(port));
    EXPECT_NE(fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
  }
}

TEST(DialTest, FailsWithTheReason) {
  // Bound but not listening: the connect is refused.
  const test::LoopbackPort closed(/*listen=*/false);
  const std::string port = PortOf(closed.addr());
  StatusOr<Fd> fd = Dial("127.0.0.1", port, Clock::now() + 5s);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status(),
            Status(Code::kUnavailable, "connect to 127.0.0.1:" + port + ": connection refused"));

  // The port is numeric only, so the lookup fails here and asks no one.
  fd = Dial("127.0.0.1", "http", Clock::now() + 5s);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status().code(), Code::kUnavailable);
  EXPECT_EQ(fd.status().message().rfind("lookup 127.0.0.1: ", 0), 0u) << fd.status().message();
}

TEST(DialTest, AConnectStillUnderWayAtTheDeadlineFails) {
  // A listen queue that is full drops what comes next: its handshake waits
  // for a retransmission a second away.
  const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(listen(listen_fd, 0), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::vector<Fd> queued;
  StatusOr<Fd> fd = Status(Code::kUnknown, "not dialled");
  // One or two fill the queue; then a connect stays under way.
  for (int i = 0; i < 4; ++i) {
    fd = Dial("127.0.0.1", port, Clock::now() + 200ms);
    if (!fd.ok()) break;
    queued.push_back(std::move(*fd));
  }
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status(), Status(Code::kDeadlineExceeded, "connect to 127.0.0.1:" + port));
  close(listen_fd);
}

}  // namespace
}  // namespace kelm::net
