#include "net/dial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

TEST(DialTest, ConnectsNonBlockingWithNoDelay) {
  StatusOr<Listener> listener = Listen("tcp", ":0");
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  const std::string port = PortOf(listener->Addr());
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // The dual-stack socket takes IPv6 too.
  if (listener->Addr().rfind("[::]:", 0) == 0) hosts.emplace_back("::1");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const StatusOr<Fd> fd = Dial(host, port, Clock::now() + 5s);
    ASSERT_TRUE(fd.ok()) << fd.status().message();
    const Fd accepted(accept(listener->fd(), nullptr, nullptr));  // connected to our listener
    EXPECT_TRUE(accepted.valid());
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

  // An IPv6 address is named in brackets, as the client wrote it (where
  // Listen makes a dual-stack socket, there is an IPv6 loopback to dial).
  if (StatusOr<Listener> l = Listen("tcp", ":0"); l.ok() && l->Addr().rfind("[::]:", 0) == 0) {
    fd = Dial("::1", port, Clock::now() + 5s);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.status(),
              Status(Code::kUnavailable, "connect to [::1]:" + port + ": connection refused"));
  }

  // The port is numeric only, so the lookup fails here and asks no one.
  fd = Dial("127.0.0.1", "http", Clock::now() + 5s);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status().code(), Code::kUnavailable);
  EXPECT_EQ(fd.status().message().rfind("lookup 127.0.0.1: ", 0), 0u) << fd.status().message();
}

TEST(DialTest, AConnectStillUnderWayAtTheDeadlineFails) {
  // Nothing accepts: once the listen queue is full, the next handshake is
  // dropped and waits for a retransmission a second away.
  const test::LoopbackPort silent(/*listen=*/true);
  const std::string port = PortOf(silent.addr());
  std::vector<Fd> queued;
  StatusOr<Fd> fd = Status(Code::kUnknown, "not dialled");
  for (int i = 0; i < 16; ++i) {
    fd = Dial("127.0.0.1", port, Clock::now() + 200ms);
    if (!fd.ok()) break;
    queued.push_back(std::move(*fd));
  }
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status(), Status(Code::kDeadlineExceeded, "connect to 127.0.0.1:" + port));
}

}  // namespace
}  // namespace kelm::net
