// Attacks on the server's memory: what each connection and the server as a
// whole hold stays within their budgets, a well-behaved client on its own
// connection is served throughout, and the memory goes back to the system
// once the attackers go. Each attack runs twice: against a server with a
// budget of 256 MiB on two event loops, quick to fill, and against `core` as
// users run it (its default budget, one loop per CPU).
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test/hostile/hostile_fixture.h"

namespace kelm::test {
namespace {

constexpr std::size_t kServerBudget = 256 * kMiB;

enum class Setup { kShortened, kDefaults };
void PrintTo(Setup s, std::ostream* os) {
  *os << (s == Setup::kShortened ? "shortened" : "defaults");
}

class MemoryTest : public HostileTest, public ::testing::WithParamInterface<Setup> {
 protected:
  void SetUp() override {
    if (GetParam() == Setup::kDefaults) return StartDefaults();
    budget_ = kServerBudget;
    StartWithOptions(
        {"server_memory_budget_bytes=" + std::to_string(kServerBudget), "worker_threads=2"});
  }
};

// A header block of about 4 KB that decodes to 16 MB: the head, then 4,000
// references to one 4 KiB dynamic-table entry that the first block adds.
std::string BombBlock(bool first) {
  std::string block = LiteralBlock(CheckHead("bomb"));
  if (first) block += LiteralField("x-bomb", std::string(4096 - 32 - 6, 'b'), 0x40);
  block += std::string(4000, '\xBE');  // indexed: dynamic entry 62
  return block;
}

// Sends `streams` bomb calls that never send their message; reads what comes
// back until the server closes, every stream ended or `timeout` passed.
Outcomes Bomb(H2Client& a, uint32_t streams, std::chrono::milliseconds timeout) {
  std::string flood;
  for (uint32_t i = 0; i < streams; ++i) {
    flood += HeadersFrameFromBlock(2 * i + 1, BombBlock(i == 0), false);
  }
  a.Send(flood);
  // A few may be held to the end.
  Outcomes o;
  ReadOutcomes(a, o, streams - std::clamp<uint32_t>(streams / 4, 1, 4), timeout);
  return o;
}

std::size_t Refused(const Outcomes& o) {
  std::size_t n = 0;
  for (const auto& [id, s] : o.streams) n += s.rst == kRefusedStream;
  return n;
}

TEST_P(MemoryTest, HpackBombThatStaysOpenOnOneConnection) {
  memory_bound_ = 64 * kMiB + kSlack;
  {
    auto a = Attacker();
    const Outcomes o = Bomb(*a, 500 / kScale, 30s * kSlowdown);
    for (const auto& [id, s] : o.streams) {
      EXPECT_FALSE(s.headers || s.status) << "stream " << id << " was answered";
    }
    // A few bombs fit in the connection's 64 MiB; the rest are refused.
    EXPECT_GE(Refused(o), 450u / kScale);
    const Frame* goaway = FindGoaway(o.connection);
    if (goaway != nullptr) {
      EXPECT_EQ(goaway->GoawayDebug(), "too_many_resets");
    }
  }
  EXPECT_EQ(ChecksRun("bomb"), 0u);
  ExpectMemoryReturns();
}

TEST_P(MemoryTest, HpackBombsOn64Connections) {
  memory_bound_ = budget_ + kSlack;
  {
    std::vector<std::unique_ptr<H2Client>> attackers;
    for (int i = 0; i < 64; ++i) attackers.push_back(Attacker());
    std::vector<std::thread> threads;
    std::atomic<std::size_t> refused{0}, answered{0};
    // Two sending threads: the attack shares the machine's two cores with
    // the server and the monitor.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < 64; i += 2) {
          // A connection that holds some bombs waits out the whole timeout.
          const Outcomes o = Bomb(*attackers[i], 16 / kScale, 2000ms);
          refused += Refused(o);
          for (const auto& [id, s] : o.streams) answered += s.headers || s.status;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, 0u);
    // 1,024 bombs of 16 MB: most cannot be held within 256 MiB.
    EXPECT_GE(refused, 64u * (16 / kScale) / 2);
  }
  EXPECT_EQ(ChecksRun("bomb"), 0u);
  ExpectMemoryReturns();
}

TEST_P(MemoryTest, LargeHeaderListsHeldOnManyStreams) {
  memory_bound_ = 64 * kMiB + kSlack;
  {
    auto a = Attacker();
    // 1 MiB of literal fields per call, not indexed: the same bytes each time.
    HeaderFields fields = CheckHead("lists");
    for (int i = 0; i < 130; ++i)
      fields.emplace_back("x-list-" + std::to_string(i), std::string(8000, 'l'));
    const std::string block = LiteralBlock(fields);
    uint32_t sent = 0;
    for (; sent < 4096 / kScale; ++sent) {
      if (!a->Send(SplitBlock(2 * sent + 1, block, false))) break;  // the server closed
    }
    // About 60 fit in the connection's 64 MiB and are held to the end.
    Outcomes o;
    ReadOutcomes(*a, o, sent - std::min<uint32_t>(sent / 2, 100), 10s * kSlowdown);
    for (const auto& [id, s] : o.streams) {
      EXPECT_FALSE(s.headers || s.status) << "stream " << id << " was answered";
    }
    EXPECT_GE(Refused(o), 900u / kScale);
  }
  EXPECT_EQ(ChecksRun("lists"), 0u);
  ExpectMemoryReturns();
}

TEST_P(MemoryTest, OneCallAtTheLimitsAloneOnItsConnectionIsServed) {
  // A 16 MiB header list (less a little) and a 4 MiB message.
  auto a = Attacker();
  HeaderFields fields = CheckHead("limits");
  std::size_t list = 0;
  for (const auto& [n, v] : fields) list += n.size() + v.size() + 32;
  for (int i = 0; list + 60000 + 42 < 16 * kMiB - 1024; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "x-pad-%04d", i);
    fields.emplace_back(name, std::string(60000, 'p'));
    list += 60000 + 10 + 32;
  }
  ASSERT_TRUE(a->Send(SplitBlock(1, LiteralBlock(fields), false)));
  FlowSender flow(*a);
  flow.Open(1);
  const std::string message = PaddedCheckMessage(4194304);
  Outcomes o;
  ASSERT_NO_FATAL_FAILURE(flow.SendAndRead(1, message, o));
  EXPECT_EQ(o.streams[1].status, "0");
  // Check's log line may reach us after its answer.
  EXPECT_TRUE(server_.WaitForStderr("metadata: [limits]", kWait));
  EXPECT_EQ(ChecksRun("limits"), 1u);
}

TEST_P(MemoryTest, ManyConnectionsEachNearItsBufferedRequestBudget) {
  memory_bound_ = budget_ + kSlack;
  constexpr int kConnections = 200 / kScale, kCalls = 8, kThreads = 2;
  // Each call announces 4 MiB and sends 3.5 MiB of it, never the end.
  const std::string message = PaddedCheckMessage(4194304).substr(0, 3670016);
  std::atomic<std::size_t> refused{0}, answered{0};
  bool in_time = true;
  {
    std::vector<std::unique_ptr<H2Client>> attackers;
    for (int i = 0; i < kConnections; ++i) attackers.push_back(Attacker());
    const auto deadline = Clock::now() + 60s * kSlowdown;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        struct Conn {
          H2Client* c;
          std::unique_ptr<FlowSender> flow;
          Outcomes o;
          std::vector<std::size_t> sent = std::vector<std::size_t>(kCalls, 0);
        };
        std::vector<Conn> conns;
        for (int i = t; i < kConnections; i += kThreads) {
          Conn c{attackers[i].get(), std::make_unique<FlowSender>(*attackers[i]), {}};
          std::string heads;
          for (uint32_t s = 0; s < kCalls; ++s) {
            heads += c.c->HeadersFrame(2 * s + 1, CheckHead("budget"), false);
            c.flow->Open(2 * s + 1);
          }
          c.c->Send(heads);
          conns.push_back(std::move(c));
        }
        const auto done = [&](Conn& c, uint32_t s) {
          auto it = c.o.streams.find(2 * s + 1);
          return c.sent[s] == message.size() ||
                 (it != c.o.streams.end() && (it->second.rst || it->second.status));
        };
        for (bool all_done = false; !all_done && Clock::now() < deadline;) {
          all_done = true;
          for (Conn& c : conns) {
            if (c.c->closed()) continue;
            for (uint32_t s = 0; s < kCalls; ++s) {
              if (done(c, s)) continue;
              all_done = false;
              const auto n = static_cast<std::size_t>(std::min<int64_t>(
                  c.flow->Allowed(2 * s + 1), static_cast<int64_t>(message.size() - c.sent[s])));
              if (n == 0) continue;
              c.flow->Send(2 * s + 1, std::string_view(message).substr(c.sent[s], n), false);
              c.sent[s] += n;
            }
            while (c.flow->Wait(1ms, &c.o)) {
            }
          }
        }
        for (Conn& c : conns) {
          for (uint32_t s = 0; s < kCalls; ++s) {
            const auto it = c.o.streams.find(2 * s + 1);
            if (it == c.o.streams.end()) continue;
            refused += it->second.rst == kRefusedStream;
            answered += it->second.headers || it->second.status.has_value();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    in_time = Clock::now() < deadline;
  }
  std::printf("[ figures  ] %zu calls refused, %zu answered\n", refused.load(), answered.load());
  EXPECT_EQ(answered, 0u) << "a call that never ended was answered";
  EXPECT_TRUE(in_time) << "a call could neither send nor was refused";
  EXPECT_GE(refused, 1000u / kScale) << "calls of 3.5 MiB were all held";
  ExpectMemoryReturns();
}

INSTANTIATE_TEST_SUITE_P(, MemoryTest, ::testing::Values(Setup::kShortened, Setup::kDefaults),
                         [](const ::testing::TestParamInfo<Setup>& p) {
                           return p.param == Setup::kShortened ? "Shortened" : "Defaults";
                         });

}  // namespace
}  // namespace kelm::test
