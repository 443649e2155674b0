// A client that vanishes, sending neither FIN nor RST, mid-call or while its
// answers are held back: its packets are dropped both ways by a
// traffic-control filter on the loopback of a private network namespace (the
// test thread's own, so nothing outside it is touched). The server is
// in-process with a shortened HTTP/2 keepalive: that PING going unanswered
// is what finds the lost peer (TCP keep-alive would take 15 s + 9 x 15 s,
// and never starts while data is unacknowledged).
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server_options.h"
#include "services/proto/core_grpc.pb.h"
#include "test/faults/fault_support.h"
#include "test/support/h2_client.h"
#include "test/support/process.h"
#include "test/support/test_server.h"

namespace kelm::test::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kKeepaliveTime = 2s;
constexpr auto kKeepaliveTimeout = 1s;

std::string Readlink(const char* path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Moves the calling thread into a new network namespace with its loopback
// up. Empty on success, else why it cannot be done here.
std::string EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) close(fd);
  if (!up) return "cannot bring the namespace's loopback up";
  // tc must act on this namespace and no other: children spawned from this
  // thread have to be in it.
  const std::string ours = Readlink("/proc/thread-self/ns/net");
  const ProcessResult r =
      RunProcess("/usr/bin/readlink", {"readlink", "/proc/self/ns/net"}, 5000ms);
  if (ours.empty() || r.out != ours + "\n") return "a spawned child is not in the namespace";
  return "";
}

bool Tc(const std::string& args) {
  std::vector<std::string> argv = {"tc"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  const ProcessResult r = RunProcess("/usr/sbin/tc", argv, 5000ms);
  if (r.exit_code != 0) ADD_FAILURE() << "tc " << args << ": " << r.err;
  return r.exit_code == 0;
}

// An htb class whose queue holds nothing; the flows sent to it vanish.
bool SetUpDropClass() {
  return Tc("qdisc add dev lo root handle 1: htb default 1 r2q 1000000") &&
         Tc("class add dev lo parent 1: classid 1:1 htb rate 10gbit") &&
         Tc("class add dev lo parent 1: classid 1:2 htb rate 10gbit") &&
         Tc("qdisc add dev lo parent 1:2 pfifo limit 0");
}

// Drops every packet to or from local TCP port `port` on lo from now on.
bool DropFlow(uint16_t port) {
  const std::string p = std::to_string(port);
  return Tc("filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " + p +
            " 0xffff flowid 1:2") &&
         Tc("filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + p +
            " 0xffff flowid 1:2");
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The inode of the socket with these local and remote ports in this
// thread's namespace: 0 once no descriptor holds it (an orphan still
// closing), nullopt when it is gone altogether.
std::optional<unsigned long> SocketInode(uint16_t local, uint16_t remote) {
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local_addr, remote_addr, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      f >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto port_of = [](const std::string& a) {
        return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
      };
      if (port_of(local_addr) == local && port_of(remote_addr) == remote) return inode;
    }
  }
  return std::nullopt;
}

bool ServerHolds(uint16_t server_port, uint16_t client_port) {
  const auto inode = SocketInode(server_port, client_port);
  return inode.has_value() && *inode != 0;
}

// Check answered without a log line: the held-back case sends many calls.
class QuietCore : public core::UnimplementedCoreServer {
 public:
  StatusOr<std::unique_ptr<core::HealthCheckResponse>> Check(
      rpc::CallContext&, const core::HealthCheckRequest&) override {
    auto response = std::make_unique<core::HealthCheckResponse>();
    response->set_status(true);
    return response;
  }
};

// The server has taken the call's head and half of its message.
void OpenHalfACall(H2Client& victim) {
  const std::string message = CheckMessage("vanished");
  ASSERT_TRUE(victim.Send(victim.HeadersFrame(1, CheckHead("v"), false) +
                          DataFrame(1, message.substr(0, 4), false)));
  ASSERT_TRUE(victim.Send(PingFrame({1, 2, 3, 4, 5, 6, 7, 8})));
  std::optional<Frame> f;
  do {
    f = victim.ReadFrame(5s);
  } while (f && !(f->type == kPing && f->ack()));
  ASSERT_TRUE(f.has_value()) << "the server did not take the call's start";
}

// Lets `victim` vanish and waits until the server holds no descriptor for
// it, serving `other` all along. How long that took.
std::optional<Clock::duration> VanishAndWait(uint16_t port, int victim_fd, H2Client& other,
                                             uint32_t* stream) {
  const uint16_t victim_port = LocalPort(victim_fd);
  EXPECT_TRUE(ServerHolds(port, victim_port));
  if (!DropFlow(victim_port)) return std::nullopt;
  const auto vanished = Clock::now();
  while (Clock::now() - vanished < 15s) {
    EXPECT_TRUE(CallOk(other, *stream, 5s)) << "stream " << *stream;
    *stream += 2;
    std::this_thread::sleep_for(100ms);
    if (!ServerHolds(port, victim_port)) return Clock::now() - vanished;
  }
  ADD_FAILURE() << "the server still holds the vanished peer's socket";
  return std::nullopt;
}

void VanishedPeers() {
  ASSERT_TRUE(SetUpDropClass());
  rpc::ServerOptions options;
  options.keepalive_time = kKeepaliveTime;
  options.keepalive_timeout = kKeepaliveTimeout;
  options.close_linger = 500ms;
  QuietCore impl;
  TestServer server(options, [&](rpc::Server& s) { core::RegisterCoreServer(&s, &impl); });
  auto other = server.ConnectAndSetUp();
  other->set_auto_ack_pings(true);
  uint32_t stream = 1;

  {
    // Gone mid-call: nothing more arrives, so the keepalive PING falls due
    // and goes unanswered. Not before it was due: that is what found it.
    auto victim = server.ConnectAndSetUp();
    ASSERT_NO_FATAL_FAILURE(OpenHalfACall(*victim));
    const auto took = VanishAndWait(server.port(), victim->fd(), *other, &stream);
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(*took, kKeepaliveTime - 500ms);
  }
  {
    // Gone while its answers are held back: the server is not reading it
    // and has a write pending that can never complete; the keepalive still
    // ends it, and the stuck write does not keep it alive.
    StuckPeer victim;
    ASSERT_TRUE(victim.Connect(server.port()));
    // Filling the victim's buffers can outlast the keepalive (under a
    // sanitizer it does); `other` is served meanwhile, and so answers the
    // keepalive PINGs it is sent rather than being taken for lost as well.
    std::atomic<bool> filling{true};
    bool stalled = false;
    std::thread filler([&] {
      stalled = victim.SendUntilStalled();
      filling = false;
    });
    while (filling) {
      EXPECT_TRUE(CallOk(*other, stream, 5s)) << "stream " << stream;
      stream += 2;
      std::this_thread::sleep_for(100ms);
    }
    filler.join();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(VanishAndWait(server.port(), victim.client().fd(), *other, &stream));
  }
  auto late = server.ConnectAndSetUp();
  EXPECT_TRUE(CallOk(*late, 1, 5s));
  EXPECT_TRUE(CallOk(*other, stream, 5s));
}

TEST(VanishedPeerTest, KeepaliveFreesTheConnectionOfAPeerGoneWithoutFinOrReset) {
  std::string skip;
  // A thread of its own: the namespace goes with it, and the test runner's
  // own thread never leaves the host's network.
  std::thread in_namespace([&] {
    skip = EnterPrivateNetwork();
    if (skip.empty()) VanishedPeers();
  });
  in_namespace.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace kelm::test::faults
