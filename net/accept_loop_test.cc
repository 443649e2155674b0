/*
 * Checks the accept loop twice over: first against scripted accept results with recorded sleeps
 * and handoffs, so no time passes and no socket is opened, then against a real listener on
 * loopback. The remaining tests cover the errno that AcceptOn reports and the options
 * ConfigureAcceptedSocket sets. The socket tests run on one thread, which works because the kernel
 * completes a connect into the listen queue before anyone accepts it.
 */
#include "net/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/listener.h"
#include "net/socket_options.h"

namespace kelm::net {
namespace {

using ms = std::chrono::milliseconds;

AcceptResult Ok(int fd) { return {fd, 0}; }
AcceptResult Err(int err) { return {-1, err}; }

TEST(RunAcceptLoop, BacksOffOnTemporaryFailuresAndEndsOnOthers) {
  struct Case {
    const char* name;
    std::vector<AcceptResult> script;  // then EBADF, as after the listener is closed
    std::size_t stopped_from;          // stopped() is true from this accept on (1-based)
    std::vector<long> want_sleeps_ms;
    std::vector<int> want_handoffs;
    std::string want_error;  // empty: OK
  };
  // Zero is free to serve as a marker because real values of stopped_from count from 1.
  constexpr std::size_t kAtEnd = 0;  // stopped only for the EBADF after the script
  const Case cases[] = {
      {"doubles to the cap and resets after a success",
       {Err(EMFILE), Err(EMFILE), Err(EMFILE), Err(EMFILE), Err(EMFILE), Err(EMFILE), Err(EMFILE),
        Err(EMFILE), Err(EMFILE), Err(EMFILE), Ok(7), Err(EMFILE), Err(ENFILE)},
       kAtEnd,
       {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 5, 10},
       {7},
       ""},
      {"every temporary kind waits",
       {Err(EINTR), Err(EMFILE), Err(ENFILE), Err(ECONNRESET), Err(ECONNABORTED), Err(EAGAIN),
        Err(EWOULDBLOCK), Err(ETIMEDOUT), Ok(3)},
       kAtEnd,
       {5, 10, 20, 40, 80, 160, 320, 640},
       {3},
       ""},
      {"successes hand over in order without waiting",
       {Ok(4), Ok(5), Ok(6)},
       kAtEnd,
       {},
       {4, 5, 6},
       ""},
      {"other failure ends serving",
       {Ok(3), Err(EINTR), Ok(4), Err(ENOMEM), Ok(5)},
       kAtEnd,
       {5},
       {3, 4},
       "accept tcp [::]:50051: accept: cannot allocate memory"},
      {"closed listener without a stop is a failure",
       {Err(EBADF)},
       kAtEnd,
       {},
       {},
       "accept tcp [::]:50051: accept: bad file descriptor"},
      {"a failure after a stop ends cleanly, temporary or not",
       {Ok(3), Err(EMFILE)},
       2,
       {},
       {3},
       ""},
      {"a hard failure after a stop ends cleanly", {Err(ENOMEM)}, 1, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    // For a script of 3 results this gives 4, the number of the accept that returns the closing
    // EBADF.
    const std::size_t stopped_from =
        c.stopped_from == kAtEnd ? c.script.size() + 1 : c.stopped_from;
    std::vector<long> sleeps;
    std::vector<int> handoffs;
    AcceptLoopHooks hooks;
    hooks.accept = [&] {
      // The count also goes up past the end of the script. Without that, stopped() would stay
      // false at the closing EBADF and the cases that want OK would get an error.
      return calls < c.script.size() ? c.script[calls++] : (++calls, Err(EBADF));
    };
    hooks.handoff = [&](int fd) { handoffs.push_back(fd); };
    hooks.sleep = [&](ms d) { sleeps.push_back(static_cast<long>(d.count())); };
    // The loop asks this only after a failed accept, which is already counted in calls. With
    // stopped_from 2 and the script Ok(3), Err(EMFILE), the second accept makes calls 2, so the
    // loop ends without a sleep.
    hooks.stopped = [&] { return calls >= stopped_from; };

    // The address only goes into the error text; nothing is bound to it here.
    const Status s = RunAcceptLoop("[::]:50051", hooks);
    EXPECT_EQ(sleeps, c.want_sleeps_ms);
    EXPECT_EQ(handoffs, c.want_handoffs);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.code(), Code::kUnknown);
      EXPECT_EQ(s.message(), c.want_error);
    }
  }
}

// Returns a connected blocking socket that the caller must close, or -1 if either the socket or
// the connect fails.
int ConnectV4(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Searches from the right because the host part "[::]" has colons of its own: "[::]:50051" gives
// 50051.
int PortOf(const Listener& l) { return std::stoi(l.Addr().substr(l.Addr().rfind(':') + 1)); }

// A failed query gives -1, which is none of the values wanted below, so it shows up as a mismatch.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(RunAcceptLoop, ServesARealListenerUntilStopped) {
  StatusOr<Listener> l = Listen("tcp", ":0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  constexpr int kClients = 3;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(ConnectV4(PortOf(*l)));  // queued
  for (int c : clients) ASSERT_GE(c, 0);

  // The handoff below closes this descriptor itself. If the listener still owned it, its
  // destructor would close the same number a second time, by then perhaps another file.
  int listen_fd = l->Release();
  bool stopped = false;
  int accepted = 0;
  AcceptLoopHooks hooks;
  hooks.accept = [&] { return AcceptOn(listen_fd); };
  hooks.handoff = [&](int fd) {
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    // The third handoff closes the listening socket, so the loop's next accept fails with EBADF.
    // With the flag already set that failure counts as the stop; without it the loop would return
    // an error.
    if (++accepted == kClients) {  // the server's stop: flag first, then close
      stopped = true;
      close(listen_fd);
    }
  };
  hooks.sleep = [](ms) { ADD_FAILURE() << "no temporary failure expected"; };
  hooks.stopped = [&] { return stopped; };

  // Release gave up only the descriptor, so the address can still be read.
  const Status s = RunAcceptLoop(l->Addr(), hooks);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(accepted, kClients);
  for (int c : clients) close(c);
}

TEST(AcceptOn, ReportsTheErrno) {
  // No open file has the descriptor -1, so accept4 fails at once instead of blocking.
  const AcceptResult r = AcceptOn(-1);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, EBADF);
}

TEST(ConfigureAcceptedSocket, SetsNoDelayAndKeepAlive) {
  StatusOr<Listener> l = Listen("tcp", ":0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  const int client = ConnectV4(PortOf(*l));
  ASSERT_GE(client, 0);
  // The listener keeps its descriptor here and closes it when the test ends.
  const AcceptResult r = AcceptOn(l->fd());
  ASSERT_GE(r.fd, 0) << ErrnoText(r.error);

  ConfigureAcceptedSocket(r.fd);
  struct Case {
    const char* name;
    int level, option, want;
  };
  // The keepalive times are in seconds: a silent peer is first probed after 15 s idle, then up to
  // 9 times 15 s apart, so it is given up after about 15 + 9 * 15 = 150 s.
  const Case cases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(GetInt(r.fd, c.level, c.option), c.want) << c.name;
  EXPECT_EQ(fcntl(r.fd, F_GETFL) & O_NONBLOCK, 0);  // blocking mode is the caller's

  ConfigureAcceptedSocket(client);  // harmless twice and on either end
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ConfigureAcceptedSocket(pipe_fds[0]);  // not a socket: options fail quietly
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(r.fd);
  close(client);
}

}  // namespace
}  // namespace kelm::net
