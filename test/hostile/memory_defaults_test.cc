// Attacks on the server-wide memory budget at the default options on every
// CPU: many small holders arriving one after another, calls that reserve a
// large message and send next to nothing, trickles, holders that renew what
// is shed, and connection churn. A well-behaved client's large calls on a
// connection of their own are served throughout (never refused), resident
// memory stays within the budget and the slack, and it goes back once the
// attackers close.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test/hostile/hostile_fixture.h"

namespace kelm::test {
namespace {

using Kind = LargeCaller::Kind;

class DefaultsMemoryTest : public HostileTest {
 protected:
  // Skips the test when the attack's connections do not fit the descriptor limit.
  void StartAttack(std::size_t connections, bool connection_per_call = false) {
    const std::size_t limit = RaiseFdLimit();
    if (limit < connections + 200) {
      GTEST_SKIP() << "descriptor limit " << limit << " is below the " << connections + 200
                   << " this test needs";
    }
    monitor_connection_per_call_ = connection_per_call;
    StartDefaults();
    memory_bound_ = budget_ + kSlack;
  }

  std::vector<std::unique_ptr<H2Client>> Idle(std::size_t n) {
    std::vector<std::unique_ptr<H2Client>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Attacker());
    return out;
  }
};

// The 5-byte prefix of a message announcing `body_bytes`.
std::string Prefix(uint32_t body_bytes) {
  return {'\0', static_cast<char>(body_bytes >> 24), static_cast<char>(body_bytes >> 16),
          static_cast<char>(body_bytes >> 8), static_cast<char>(body_bytes)};
}

void ExpectAllServed(const LargeCallReport& r, const char* when,
                     std::chrono::milliseconds bound = 300ms) {
  std::printf("[ figures  ] large calls %s: %d served, %d refused, worst %.1f ms\n", when, r.served,
              r.refused, r.worst.count() / 1000.0);
  EXPECT_GT(r.served, 0) << when;
  EXPECT_EQ(r.refused, 0) << "large calls refused " << when;
  EXPECT_EQ(r.failures, 0) << when << ": " << r.first_failure;
  EXPECT_LT(r.worst, bound * kSlowdown) << "a large call " << when << " waited too long";
}

// What the server sent the attackers' connections, in the frames read so far.
struct Sent {
  std::map<uint32_t, std::size_t> resets;      // by error code
  std::map<std::string, std::size_t> goaways;  // by code and debug data
  std::size_t answered = 0;

  void Take(const Frame& f) {
    if (f.type == kRstStream) ++resets[f.ErrorCode()];
    if (f.type == kGoaway) {
      ++goaways[std::to_string(f.ErrorCode()) + " \"" + std::string(f.GoawayDebug()) + "\""];
    }
    if (f.end_headers()) answered += f.stream_id != 0;
  }
  std::size_t Resets() const {
    std::size_t n = 0;
    for (const auto& [code, count] : resets) n += count;
    return n;
  }
  void Print() const {
    std::printf("[ figures  ] attackers got");
    for (const auto& [code, count] : resets) std::printf(" %zu RST_STREAM %u,", count, code);
    for (const auto& [what, count] : goaways) std::printf(" %zu GOAWAY %s,", count, what.c_str());
    std::printf(" %zu answers\n", answered);
  }
};

TEST_F(DefaultsMemoryTest, SmallHoldersArrivingOneAfterAnother) {
  const std::size_t kConnections = 3000 / kScale;
  ASSERT_NO_FATAL_FAILURE(StartAttack(kConnections));
  if (IsSkipped()) return;
  // 14 calls of 57 KB of plain header fields, no message: about 0.8 MiB a
  // connection, each within its share of the budget as it arrives.
  HeaderFields fields = CheckHead("holders");
  for (int i = 0; i < 7; ++i)
    fields.emplace_back("x-hold-" + std::to_string(i), std::string(8000, 'h'));
  const std::string block = LiteralBlock(fields);
  std::string calls;
  for (uint32_t s = 0; s < 14; ++s) calls += SplitBlock(2 * s + 1, block, false);
  Sent sent;
  {
    std::vector<std::unique_ptr<H2Client>> attackers;
    for (std::size_t i = 0; i < kConnections; ++i) {
      attackers.push_back(Attacker());
      attackers.back()->Send(calls);  // may fail once the server sheds the connection
    }
    std::this_thread::sleep_for(1s);
    for (auto& a : attackers) {
      while (auto f = a->ReadFrame(0ms)) sent.Take(*f);
    }
    std::printf("[ figures  ] RSS with every holder connected: %zu KiB\n", server_.Rss() / 1024);
  }
  sent.Print();
  EXPECT_EQ(sent.answered, 0u) << "a call without its message was answered";
  EXPECT_EQ(ChecksRun("holders"), 0u);
  ExpectMemoryReturns(2s);
}

TEST_F(DefaultsMemoryTest, ReservationsDoNotCrowdOutALargeMessage) {
  // Each reserving connection keeps 30 calls open that announce 960,000
  // bytes and send one, renewing each one reset; the idle connections make
  // each connection's share small.
  const std::size_t kReserving = 100 / kScale, kIdle = 2000 / kScale, kCalls = 30;
  ASSERT_NO_FATAL_FAILURE(StartAttack(kReserving + kIdle));
  if (IsSkipped()) return;
  LargeCaller caller(server_.port(), Kind::kMessage, 512 * 1024);
  const std::string head = LiteralBlock(CheckHead("reserve"));
  const std::string first = Prefix(960000) + "p";
  const auto reserve = [&](uint32_t stream) {
    return HeadersFrameFromBlock(stream, head, false, true) + DataFrame(stream, first, false);
  };
  Sent sent;
  {
    auto idle = Idle(kIdle);
    auto reserving = Idle(kReserving);
    std::vector<uint32_t> next(kReserving, 1);
    for (std::size_t i = 0; i < kReserving; ++i) {
      std::string calls;
      for (; next[i] < 2 * kCalls; next[i] += 2) calls += reserve(next[i]);
      reserving[i]->Send(calls);
    }
    for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
      for (std::size_t i = 0; i < kReserving; ++i) {
        std::string renewed;
        while (auto f = reserving[i]->ReadFrame(0ms)) {
          sent.Take(*f);
          if (f->type != kRstStream) continue;
          renewed += reserve(next[i]);
          next[i] += 2;
        }
        if (!renewed.empty()) reserving[i]->Send(renewed);
      }
      std::this_thread::sleep_for(5ms);
    }
    ExpectAllServed(caller.Take(), "during the attack");
  }
  std::this_thread::sleep_for(2s);
  ExpectAllServed(caller.Stop(), "after the attack");
  sent.Print();
  EXPECT_EQ(sent.answered, 0u);
  EXPECT_EQ(ChecksRun("reserve"), 0u);
  ExpectMemoryReturns();
}

TEST_F(DefaultsMemoryTest, TricklingCallsAreResetAndDoNotCrowdOutALargeMessage) {
  const std::size_t kConnections = 1000 / kScale;
  ASSERT_NO_FATAL_FAILURE(StartAttack(kConnections));
  if (IsSkipped()) return;
  LargeCaller caller(server_.port(), Kind::kMessage, kMiB);
  // One call on each connection, announcing 4 MiB, then a byte a second; a
  // call reset is followed by the next.
  const std::string head = LiteralBlock(CheckHead("trickle"));
  const std::string first = Prefix(4194304) + "p";
  struct Trickle {
    uint32_t stream = 1;
    Clock::time_point opened;
    bool closed = false;
  };
  std::vector<Trickle> calls(kConnections);
  auto attackers = Idle(kConnections);
  const auto open = [&](std::size_t i) {
    calls[i].opened = Clock::now();
    attackers[i]->Send(HeadersFrameFromBlock(calls[i].stream, head, false, true) +
                       DataFrame(calls[i].stream, first, false));
  };
  for (std::size_t i = 0; i < kConnections; ++i) open(i);
  Sent sent;
  std::size_t reset = 0;
  Clock::duration longest{0};  // that a call lasted before its reset
  const auto start = Clock::now();
  for (auto tick = start + 1s; tick < start + 15s; tick += 1s) {
    std::this_thread::sleep_until(tick);
    for (std::size_t i = 0; i < kConnections; ++i) {
      Trickle& t = calls[i];
      if (t.closed) continue;
      H2Client& a = *attackers[i];
      bool ended = false;
      while (auto f = a.ReadFrame(0ms)) {
        sent.Take(*f);
        ended = ended || (f->type == kRstStream && f->stream_id == t.stream);
        t.closed = t.closed || f->type == kGoaway;
      }
      t.closed = t.closed || a.closed();
      if (ended || t.closed) longest = std::max(longest, Clock::now() - t.opened);
      if (t.closed) continue;
      if (ended) {
        ++reset;
        t.stream += 2;
        open(i);
      } else {
        a.Send(DataFrame(t.stream, "p", false));
      }
    }
  }
  Clock::duration oldest{0};  // of the calls still open
  std::size_t closed = 0;
  for (const Trickle& t : calls) {
    closed += t.closed;
    if (!t.closed) oldest = std::max(oldest, Clock::now() - t.opened);
  }
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "[ figures  ] trickling calls: %zu reset, %zu connections closed; the longest held before"
      " its end %lld ms, the oldest still open %lld ms\n",
      reset, closed, ms(longest), ms(oldest));
  sent.Print();
  EXPECT_LT(oldest, 11s) << "a trickling call was held past the minimum rate's grace";
  EXPECT_LT(longest, 11s);
  EXPECT_EQ(sent.answered, 0u);
  ExpectAllServed(caller.Take(), "during the attack");
  attackers.clear();
  std::this_thread::sleep_for(1s);
  ExpectAllServed(caller.Stop(), "after the attack");
  ExpectMemoryReturns();
}

// Connections that each hold 1 MiB of a call (a message announcing 4 MiB,
// or a header list) and open the next call as soon as one is reset. The
// large calls are served, and shedding costs the attackers their
// connections (GOAWAY ENHANCE_YOUR_CALM) rather than the server a CPU.
class RenewingHolders {
 public:
  RenewingHolders(Kind kind, std::size_t connections,
                  const std::function<std::unique_ptr<H2Client>()>& open)
      : kind_(kind), message_(PaddedCheckMessage(4194304).substr(0, kMiB)) {
    HeaderFields fields = CheckHead("renew");
    if (kind == Kind::kHeaderList) {
      for (int i = 0; i < 130; ++i) {
        fields.emplace_back("x-renew-" + std::to_string(i), std::string(8000, 'r'));
      }
    }
    block_ = LiteralBlock(fields);
    for (std::size_t i = 0; i < connections; ++i) {
      holders_.push_back(std::make_unique<Holder>());
      Holder& h = *holders_.back();
      h.c = open();
      h.flow = std::make_unique<FlowSender>(*h.c);
      Open(h);
    }
  }

  // Keeps the attack going on `threads` threads until `until` or every
  // connection ended.
  void Run(int threads, Clock::time_point until) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([this, t, threads, until] {
        for (bool open = true; open && Clock::now() < until;) {
          open = false;
          bool moved = false;
          for (std::size_t i = t; i < holders_.size(); i += threads) {
            Holder& h = *holders_[i];
            if (h.ended) continue;
            open = true;
            moved |= Step(h);
          }
          if (!moved) std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (auto& t : pool) t.join();
  }

  Sent Report() const {
    Sent s;
    for (const auto& h : holders_) {
      for (const Frame& f : h->o.connection) s.Take(f);
      for (const auto& [code, n] : h->resets) s.resets[code] += n;
      s.answered += h->answered;
    }
    return s;
  }
  std::size_t Ended() const {
    std::size_t n = 0;
    for (const auto& h : holders_) n += h->ended;
    return n;
  }
  void Close() { holders_.clear(); }

 private:
  struct Holder {
    std::unique_ptr<H2Client> c;
    std::unique_ptr<FlowSender> flow;
    Outcomes o;
    uint32_t stream = 1;
    std::size_t sent = 0;
    std::map<uint32_t, std::size_t> resets;
    std::size_t answered = 0;
    bool ended = false;
  };

  void Open(Holder& h) {
    h.sent = 0;
    if (!h.c->Send(SplitBlock(h.stream, block_, false))) h.ended = true;
    h.flow->Open(h.stream);
  }

  // One turn of a connection: reads what came, renews a reset call, pushes
  // what the windows allow. True when it did anything.
  bool Step(Holder& h) {
    bool moved = false;
    while (h.flow->Wait(0ms, &h.o)) moved = true;
    if (!h.o.connection.empty() || h.c->closed()) {
      h.ended = true;
      h.c->Close();
      return true;
    }
    const auto it = h.o.streams.find(h.stream);
    if (it != h.o.streams.end() && (it->second.rst || it->second.status)) {
      if (it->second.rst) ++h.resets[*it->second.rst];
      h.answered += it->second.status.has_value();
      h.o.streams.erase(it);
      h.stream += 2;
      Open(h);
      moved = true;
    }
    if (kind_ == Kind::kMessage && !h.ended && h.sent < message_.size()) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(
          h.flow->Allowed(h.stream), static_cast<int64_t>(message_.size() - h.sent)));
      if (n > 0) {
        if (!h.flow->Send(h.stream, std::string_view(message_).substr(h.sent, n), false)) {
          h.ended = true;
        }
        h.sent += n;
        moved = true;
      }
    }
    return moved;
  }

  Kind kind_;
  std::string message_;
  std::string block_;
  std::vector<std::unique_ptr<Holder>> holders_;
};

class RenewingMemoryTest : public DefaultsMemoryTest, public ::testing::WithParamInterface<Kind> {};

// Short of what the other attacks are held to: while 1,152 holders connect
// and first fill their calls, the loops fault in a GiB of fresh pages and the
// monitor waits up to about 120 ms; and for header lists the heaps of eight
// loops keep what the trims have not given back yet (RSS up to the budget
// plus 80 MiB seen). On fewer than four CPUs the attack's own two threads
// take most of them from the server's loops, and a large call's flow-control
// round trips wait for a CPU (up to 700 ms seen on two).
TEST_P(RenewingMemoryTest, HoldersAreEndedAndLargeCallsServed) {
  latency_bound_ = 200ms;
  cpu_set_t cpus;
  const bool few_cpus = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 4;
  const auto large_bound = few_cpus ? 1000ms : 300ms;
  ASSERT_NO_FATAL_FAILURE(StartAttack(1200));
  if (IsSkipped()) return;
  if (GetParam() == Kind::kHeaderList) memory_bound_ += 32 * kMiB;
  // A little more than the budget's worth of holders (1,152 at 1 GiB), so
  // that some are shed.
  const std::size_t connections = std::min<std::size_t>(1200, budget_ / kMiB * 9 / 8);
  const Kind kind = GetParam();
  LargeCaller caller(server_.port(), kind, kind == Kind::kMessage ? 2 * kMiB : kMiB);
  const double cpu_before = CpuSeconds(server_.pid());
  const auto start = Clock::now();
  RenewingHolders attack(kind, connections, [this] { return Attacker(); });
  attack.Run(2, start + 20s);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(server_.pid()) - cpu_before;
  std::printf(
      "[ figures  ] %zu of %zu attacking connections ended in %.1f s; server CPU %.1f s"
      " (%.0f%% of one CPU)\n",
      attack.Ended(), connections, took, cpu, 100 * cpu / took);
  const Sent sent = attack.Report();
  sent.Print();
  ExpectAllServed(caller.Take(), "during the attack", large_bound);
  EXPECT_EQ(sent.answered, 0u);
  std::size_t calm = 0;
  for (const auto& [what, count] : sent.goaways) {
    EXPECT_EQ(what.substr(0, what.find(' ')), std::to_string(kEnhanceYourCalm)) << what;
    calm += count;
  }
  // Sanitized, the attack runs at a fraction of its pace: a connection may
  // not be shed past its budget in the test's time.
  if (!kSanitized) {
    EXPECT_GT(calm, 0u) << sent.Resets() << " calls shed, and no attacking connection ended";
  }
  attack.Close();
  std::this_thread::sleep_for(1s);
  ExpectAllServed(caller.Stop(), "after the attack", large_bound);
  EXPECT_EQ(ChecksRun("renew"), 0u);
  ExpectMemoryReturns();
}

INSTANTIATE_TEST_SUITE_P(, RenewingMemoryTest, ::testing::Values(Kind::kMessage, Kind::kHeaderList),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::kMessage ? "OfMessages" : "OfHeaderLists";
                         });

TEST_F(DefaultsMemoryTest, ConnectionChurnBesideAClientThatConnectsPerCall) {
  // The monitor opens a new connection for each of its calls.
  ASSERT_NO_FATAL_FAILURE(StartAttack(100, true));
  if (IsSkipped()) return;
  constexpr int kThreads = 12;
  const int rate = 10000 / kScale;  // connections a second
  const auto period = std::chrono::microseconds(1000000 * kThreads / rate);
  const std::string call = std::string(kClientPreface) + SettingsFrame({}) +
                           HeadersFrameFromBlock(1, LiteralBlock(CheckHead("churn")), false, true) +
                           DataFrame(1, CheckMessage("churn"), true);
  std::atomic<std::size_t> opened{0}, answered{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto next = start + period * t / kThreads;
      while (Clock::now() < start + 10s) {
        std::this_thread::sleep_until(next);
        next = std::max(next + period, Clock::now() - 50ms);
        H2Client c;
        if (!c.Connect(server_.port())) continue;
        ++opened;
        if (!c.Send(call)) continue;
        const CallResult r = c.ReadStream(1, 2000ms);
        answered += FindField(r.trailers, "grpc-status") == "0";
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figures  ] %zu connections in %.1f s (%.0f a second), %zu calls answered\n",
              opened.load(), took, opened / took, answered.load());
  EXPECT_GT(answered, 0u);
  ExpectMemoryReturns();
}

}  // namespace
}  // namespace kelm::test
