/*
 * Tests listening against the real kernel: which families a wildcard listener serves, who closes
 * its descriptor, the exact failure texts, and binding a port that is held or was lately in use.
 * Port 0 is used wherever the number does not matter, so that parallel runs do not collide, and
 * BoundPort then asks the kernel for the number instead of trusting Addr. The last tests feed the
 * two text helpers directly and need no socket.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelm::net {
namespace {

// A failed query gives -1, which no test here expects, so it shows up as a mismatch.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  // The family the kernel filled in decides the cast, so this works for both kinds of listener.
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A blocking loopback connection, or -1.
int Connect(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  }
  // Succeeds as soon as the kernel has queued the connection, so a test can connect first and
  // accept afterwards on the same thread.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binds to ::1 instead of only opening a socket, because a kernel can support IPv6 while no
// loopback address is configured. The port is left at 0, so a port in use cannot make the answer
// false.
bool HostHasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST(Listen, PortZeroPicksAPortAndServesBothFamilies) {
  StatusOr<Listener> l = Listen("tcp", ":0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  const int port = BoundPort(l->fd());
  ASSERT_GT(port, 0);
  const bool v6 = HostHasIpv6Loopback();
  // Compares the address text with the kernel's own port number, so a listener that reported the
  // requested 0 would fail.
  EXPECT_EQ(l->Addr(), (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port));

  EXPECT_EQ(GetInt(l->fd(), SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(GetInt(l->fd(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_NE(fcntl(l->fd(), F_GETFD) & FD_CLOEXEC, 0);
  if (v6) {
    EXPECT_EQ(GetInt(l->fd(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }

  // Both families go through the one listening socket: an IPv4 client reaches the IPv6 socket as a
  // mapped address, which needs V6ONLY off.
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !v6) continue;
    const int client = Connect(family, port);
    ASSERT_GE(client, 0) << "family " << family << ": " << ErrnoText(errno);
    const int server = accept(l->fd(), nullptr, nullptr);
    EXPECT_GE(server, 0) << "family " << family;
    close(server);
    close(client);
  }
}

TEST(Listen, ReleaseHandsTheFdOver) {
  StatusOr<Listener> l = Listen("tcp", ":0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  int fd;
  {
    // The inner scope runs this listener's destructor before the check below, which would fail if
    // the destructor still closed the released descriptor.
    Listener moved = std::move(*l);
    EXPECT_EQ(l->fd(), -1);
    fd = moved.Release();
    EXPECT_EQ(moved.fd(), -1);
  }
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);  // still open after both destructors
  close(fd);
}

TEST(Listen, FailureTexts) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  };
  // The long numbers fail in different ways. 9223372036854775807 fits the parser's unsigned 64-bit
  // value and is refused for being over 65535, while 99999999999999999999 overflows it. The
  // address in the text is the port alone, without its colon, so ":" leaves an empty place.
  const Case cases[] = {
      {"tcp", ":65536", "listen tcp: address 65536: invalid port"},
      {"tcp", ":-1", "listen tcp: address -1: invalid port"},
      {"tcp", ":-9223372036854775808", "listen tcp: address -9223372036854775808: invalid port"},
      {"tcp", ":9223372036854775807", "listen tcp: address 9223372036854775807: invalid port"},
      {"tcp", ":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {"tcp", ":", "listen tcp: address : invalid port"},
      {"tcp", ":http", "listen tcp: address http: invalid port"},
      {"udp", ":50051", "listen udp: unknown network udp"},
  };
  for (const Case& c : cases) {
    StatusOr<Listener> l = Listen(c.network, c.address);
    // Reading a status message only makes sense after a failure, so a case that succeeds ends the
    // test here.
    ASSERT_FALSE(l.ok()) << c.address;
    EXPECT_EQ(l.status().code(), Code::kUnknown);
    EXPECT_EQ(l.status().message(), c.want);
  }
}

TEST(Listen, HighestPortIsNoRangeError) {
  // The largest number that passes the range check; one more is refused as an invalid port in the
  // table above.
  StatusOr<Listener> l = Listen("tcp", ":65535");
  if (!l.ok()) {  // someone may hold it; then only the bind may fail
    EXPECT_EQ(l.status().message().rfind("listen tcp :65535: bind: ", 0), 0u)
        << l.status().message();
  }
}

TEST(Listen, PortHeldByAnotherSocket) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in sa is still 0, so the kernel picks a free one, which the test then asks Listen
  // for.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The holder has to be listening: SO_REUSEADDR lets a bind pass over lingering connections but
  // not over a live listener. An IPv4 holder is enough, since a dual-stack socket claims the IPv4
  // port too.
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string port = std::to_string(BoundPort(holder));

  StatusOr<Listener> l = Listen("tcp", ":" + port);
  // Closed before the assertions, so a failing one does not leak the socket.
  close(holder);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().code(), Code::kUnknown);
  EXPECT_EQ(l.status().message(), "listen tcp :" + port + ": bind: address already in use");
}

TEST(Listen, RebindsAtOnceWhileAnOldConnectionLingers) {
  StatusOr<Listener> first = Listen("tcp", ":0");
  ASSERT_TRUE(first.ok()) << first.status().message();
  const int port = BoundPort(first->fd());
  const int client = Connect(AF_INET, port);
  ASSERT_GE(client, 0);
  const int server = accept(first->fd(), nullptr, nullptr);
  ASSERT_GE(server, 0);
  close(server);  // the server closes first, so its side ends in TIME_WAIT
  char byte;
  // A read of 0 means the server's close has arrived, so the client's own close is certain to come
  // second.
  EXPECT_EQ(read(client, &byte, 1), 0);
  close(client);
  *first = Listener(-1, "");

  // Without SO_REUSEADDR the lingering connection would make this bind fail with "address already
  // in use".
  StatusOr<Listener> second = Listen("tcp", ":" + std::to_string(port));
  EXPECT_TRUE(second.ok()) << second.status().message();
}

TEST(ParseSomaxconn, DefaultsAndCap) {
  struct Case {
    const char* text;
    int want;
  };
  // Covers both sides of the cap, 65535 and 65536, and the values that fall back to 128: empty,
  // zero, negative and not a number. The 20-digit number overflows a long long and must end at the
  // cap, not at the default.
  const Case cases[] = {
      {"", 128},         {"0", 128},
      {"4096", 4096},    {"4096\n", 4096},
      {"100000", 65535}, {"65535", 65535},
      {"65536", 65535},  {"-5", 128},
      {"abc", 128},      {"99999999999999999999\n", 65535},
      {"1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSomaxconn(c.text), c.want) << '"' << c.text << '"';
}

TEST(ErrnoText, LowersTheFirstLetter) {
  // These are glibc's English wordings with only the first letter changed; another C library may
  // word them differently.
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(ENOMEM), "cannot allocate memory");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
}

}  // namespace
}  // namespace kelm::net
