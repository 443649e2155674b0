// Many connections at once: idle ones stay served, ones that dribble their
// preface are closed at the set-up deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/hostile/hostile_fixture.h"
#include "test/support/h2_client.h"

namespace kelm::test {
namespace {

// --- Connections ---

TEST_F(HostileTest, IdleConnectionsStayAndDribblersAreClosedAtTheSetUpDeadline) {
  constexpr std::size_t kEach = 5000;
  const std::size_t limit = RaiseFdLimit();
  if (limit < 2 * kEach + 200) {
    GTEST_SKIP() << "descriptor limit " << limit << " is below the " << 2 * kEach + 200
                 << " this test needs";
  }
  constexpr auto kSetUp = 2000ms;
  StartWithOptions({"handshake_timeout_ms=" + std::to_string(kSetUp.count() * kSlowdown)});
  latency_bound_ = 300ms;
  memory_bound_ = 2 * kEach * 24 * 1024;  // per connection, not per attack

  std::vector<std::unique_ptr<H2Client>> idle, dribblers;
  const std::string hello = std::string(kClientPreface) + SettingsFrame({});
  const auto opened = Clock::now();
  // In batches, each accepted (our SETTINGS read) before the next: a burst
  // of 10,000 connects overflows the kernel's listen queue, whose drops and
  // retransmissions are the kernel's, not the server's.
  constexpr std::size_t kBatch = 500;
  for (std::size_t i = 0; i < kEach; ++i) {
    idle.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(idle.back()->Connect(server_.port())) << i;
    ASSERT_TRUE(idle.back()->Send(hello));
    dribblers.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(dribblers.back()->Connect(server_.port())) << i;
    if ((i + 1) % kBatch != 0) continue;
    for (std::size_t j = i + 1 - kBatch; j <= i; ++j) {
      auto f = idle[j]->ReadFrame(kWait);
      ASSERT_TRUE(f && f->type == kSettings) << "connection " << j << " not served";
    }
  }
  // One preface byte per connection every 200 ms: it would take 4.8 s.
  for (std::size_t byte = 0; Clock::now() - opened < kSetUp * kSlowdown + 1s; ++byte) {
    for (auto& d : dribblers) {
      if (byte < kClientPreface.size()) d->Send(kClientPreface.substr(byte, 1));
    }
    std::this_thread::sleep_for(200ms);
  }
  std::size_t dribblers_open = 0;
  for (auto& d : dribblers) dribblers_open += !d->WaitClosed(kWait);
  // Only now: the set-up deadline runs from acceptance, and the last batch
  // was accepted a moment ago.
  EXPECT_EQ(dribblers_open, 0u) << "connections past the set-up deadline stayed open";

  // Every idle connection is still served: a PING is answered.
  for (auto& c : idle) c->Send(PingFrame({'i', 'd', 'l', 'e', 0, 0, 0, 0}));
  std::size_t answered = 0, closed = 0;
  const auto deadline = Clock::now() + 20s * kSlowdown;  // for all of them
  for (auto& c : idle) {
    while (Clock::now() < deadline) {
      auto f = c->ReadFrame(std::max(
          1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      if (!f) break;
      if (f->type == kPing && f->ack()) {
        ++answered;
        break;
      }
    }
    closed += c->closed();
  }
  EXPECT_EQ(answered, kEach) << closed << " idle connections were closed";
}

}  // namespace
}  // namespace kelm::test
