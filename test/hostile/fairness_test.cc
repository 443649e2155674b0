// Attacks on the event loops' time: frames that cost per call open, and many
// clients that pipeline calls without reading the answers. The well-behaved
// client on its own connection is served quickly throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test/hostile/hostile_fixture.h"

namespace kelm::test {
namespace {

// PRIORITY: `stream` depends on `parent` with weight 16, not exclusive.
std::string PriorityFrame(uint32_t stream, uint32_t parent) {
  const std::string payload{static_cast<char>(parent >> 24), static_cast<char>(parent >> 16),
                            static_cast<char>(parent >> 8), static_cast<char>(parent), 15};
  return RawFrame(kPriority, 0, stream, payload);
}

// Calls that stay open: HEADERS, no message.
void OpenCalls(H2Client& a, uint32_t calls, const std::string& version) {
  std::string heads;
  for (uint32_t i = 0; i < calls; ++i)
    heads += a.HeadersFrame(2 * i + 1, CheckHead(version), false);
  ASSERT_TRUE(a.Send(heads));
}

TEST_F(HostileTest, PriorityChurnOverAChainOfOpenCalls) {
  StartCore();
  constexpr uint32_t kCalls = 4000;
  std::vector<std::unique_ptr<H2Client>> attackers;
  for (int c = 0; c < 2; ++c) {
    attackers.push_back(Attacker());
    H2Client& a = *attackers.back();
    OpenCalls(a, kCalls, "priority");
    // Each call depends on the one before: a chain 4,000 deep.
    std::string chain;
    for (uint32_t i = 1; i < kCalls; ++i) chain += PriorityFrame(2 * i + 1, 2 * i - 1);
    a.Send(chain);
  }
  // Then re-parent along the chain over and over: 150,000 frames each.
  std::string churn;
  for (uint32_t i = 0; i < 150000; ++i) {
    const uint32_t stream = 2 * (i % (kCalls - 1)) + 3;
    churn += PriorityFrame(stream, i % 2 == 0 ? 2 * kCalls - 1 : stream - 2);
  }
  for (auto& a : attackers) a->Send(churn);  // the server may stop reading long before the end
  for (auto& a : attackers) {
    const Drained d = Drain(*a, kWait);
    const Frame* goaway = FindGoaway(d.frames);
    ASSERT_NE(goaway, nullptr) << "the churn was taken";
    EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
    EXPECT_EQ(goaway->GoawayDebug(), "too_many_priority_frames");
    EXPECT_TRUE(d.closed);
  }
  EXPECT_EQ(ChecksRun("priority"), 0u);
}

TEST_F(HostileTest, SettingsChurnWithManyCallsOpen) {
  StartCore();
  auto a = Attacker();
  OpenCalls(*a, 4000, "settings");
  // Each changes the initial window, so each walks every open stream; the
  // attacker reads what comes back.
  std::vector<const Frame*> seen;
  Drained d;
  for (uint32_t i = 0; i < 2000 && !d.closed; ++i) {
    const uint32_t window = 65535 + (i % 2);
    if (!a->Send(SettingsFrame({{kSettingsInitialWindowSize, window}}))) break;
    while (auto f = a->ReadFrame(i % 100 == 0 ? 10ms : 0ms)) d.frames.push_back(std::move(*f));
    d.closed = a->closed();
  }
  if (!d.closed) {
    Drained rest = Drain(*a, kWait);
    d.frames.insert(d.frames.end(), rest.frames.begin(), rest.frames.end());
    d.closed = rest.closed;
  }
  const Frame* goaway = FindGoaway(d.frames);
  ASSERT_NE(goaway, nullptr) << "2,000 SETTINGS were all taken";
  EXPECT_EQ(goaway->ErrorCode(), kEnhanceYourCalm);
  EXPECT_EQ(goaway->GoawayDebug(), "too_many_settings");
  EXPECT_TRUE(d.closed);
}

TEST_F(HostileTest, ManyPipeliningClientsThatReadSlowly) {
  constexpr std::size_t kClients = 200;
  if (RaiseFdLimit() < kClients + 100) GTEST_SKIP() << "too few descriptors";
  StartCore();
  // Whole calls, written as fast as the server takes them; answers read at
  // 8 bytes a second. The same bytes for every call but the stream id.
  const std::string block = LiteralBlock(CheckHead("slow"));
  const std::string message = CheckMessage("slow");
  struct Client {
    std::unique_ptr<H2Client> c;
    std::string pending;
    uint32_t next_stream = 1;
  };
  std::vector<Client> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    Client cl{Attacker(), {}, 1};
    // Windows wide open: only TCP holds the answers up.
    ASSERT_TRUE(cl.c->Send(SettingsFrame({{kSettingsInitialWindowSize, 0x7fffffff}}) +
                           WindowUpdateFrame(0, 0x7fffffff - 65535)));
    const int small = 4096;
    setsockopt(cl.c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(cl.c->fd(), F_SETFL, fcntl(cl.c->fd(), F_GETFL) | O_NONBLOCK);
    clients.push_back(std::move(cl));
  }
  const auto start = Clock::now();
  auto last_read = start;
  while (Clock::now() - start < 4s) {
    std::vector<pollfd> fds;
    for (auto& cl : clients) fds.push_back({cl.c->fd(), POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 10);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if ((fds[i].revents & POLLOUT) == 0) continue;
      Client& cl = clients[i];
      while (cl.pending.size() < 16384) {
        cl.pending += HeadersFrameFromBlock(cl.next_stream, block, false) +
                      DataFrame(cl.next_stream, message, true);
        cl.next_stream += 2;
      }
      const ssize_t n = ::send(cl.c->fd(), cl.pending.data(), cl.pending.size(), MSG_NOSIGNAL);
      if (n > 0) cl.pending.erase(0, static_cast<std::size_t>(n));
    }
    if (Clock::now() - last_read >= 1s) {
      last_read = Clock::now();
      char buf[8];
      for (auto& cl : clients) (void)!::recv(cl.c->fd(), buf, sizeof buf, 0);
    }
  }
  const std::size_t executed = ChecksRun("slow");
  std::printf("[ figures  ] %zu calls executed for %zu clients that do not read\n", executed,
              kClients);
  // Held back once about 150 KB of answers wait for each (the kernel's,
  // ours and what the client's socket took), not after megabytes.
  EXPECT_LT(executed / kClients, 5000u);
}

}  // namespace
}  // namespace kelm::test
