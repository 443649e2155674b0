// The shedding order of a session's memory, in memory: frames in, frames out,
// no socket. The largest call that has not run its handler goes first; over
// the server's budget the connection picked sheds what has not run, and one
// picked again and again is sent away.
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <string>
#include <vector>

#include "rpc/http2/session.h"
#include "test/support/h2_frames.h"
#include "test/support/sanitizers.h"
#include "test/support/session_driver.h"

namespace kelm::rpc::http2 {
namespace {

using test::HeaderFields;

constexpr std::size_t kKiB = 1024;

// What the allocator has handed out, from its heaps and mapped apart.
std::size_t Allocated() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

class NoCalls : public CallHandler {
 public:
  ResolvedMethod Resolve(std::string_view, std::string_view) const override { return {this, this}; }
  Status Invoke(const Admitted&, CallContext&, std::string_view, std::string*) override {
    return Status(Code::kInternal, "no call gets this far here");
  }
};

// One client connection driven in memory; its clock never moves.
class Client {
 public:
  Client(const TransportOptions& options, MemoryBudget& budget)
      : driver_(options, handler_, budget, Session::TimePoint{},
                [](const std::string& what) { ADD_FAILURE() << what; }) {
    driver_.session().account().set_shed_request([this] { ++shed_requests_; });
    EXPECT_TRUE(driver_.Start().ok());
    Feed(std::string(test::kClientPreface) + test::SettingsFrame({}));
  }

  void Feed(std::string_view bytes) { ASSERT_TRUE(driver_.Send(bytes).ok()); }

  // A call that stays open: `pad` bytes of header fields beyond the head,
  // in values of `field` bytes.
  void Open(uint32_t stream, std::size_t pad, std::size_t field = 8000) {
    HeaderFields fields = {{":method", "POST"},
                           {":scheme", "http"},
                           {":path", "/core.Core/Check"},
                           {":authority", "x"},
                           {"content-type", "application/grpc"},
                           {"te", "trailers"}};
    for (int i = 0; pad > 0; ++i) {
      const std::size_t n = std::min(pad, field);
      fields.emplace_back("x-pad-" + std::to_string(i), std::string(n, 'p'));
      pad -= n;
    }
    Feed(driver_.Headers(stream, fields, false));
  }

  // RST_STREAM codes the session sent since the last call, by stream.
  std::map<uint32_t, uint32_t> Resets() {
    EXPECT_TRUE(driver_.Flush().ok());
    std::map<uint32_t, uint32_t> resets;
    for (const test::Frame& f : driver_.TakeFrames()) {
      if (f.type == test::kRstStream) resets[f.stream_id] = f.ErrorCode();
      if (f.type == test::kGoaway) goaway_ = std::string(f.GoawayDebug());
    }
    return resets;
  }

  // What the connection does when the budget's request reaches its loop.
  void ShedAsAsked() {
    driver_.session().account().ShedDone();
    driver_.session().ShedForBudget(driver_.now());
  }

  std::size_t held() { return driver_.session().account().held(); }
  int shed_requests() const { return shed_requests_; }
  const std::string& goaway() const { return goaway_; }

 private:
  NoCalls handler_;
  test::SessionDriver driver_;
  int shed_requests_ = 0;
  std::string goaway_;
};

TEST(SessionMemoryTest, TheLargestCallThatHasNotRunGoesFirst) {
  TransportOptions options;
  options.max_connection_memory_bytes = 1024 * kKiB;
  MemoryBudget budget(std::size_t{1} << 30);
  Client c(options, budget);
  c.Open(1, 300 * kKiB);
  c.Open(3, 100 * kKiB);
  c.Open(5, 400 * kKiB);
  EXPECT_TRUE(c.Resets().empty()) << "reset within the limit";
  // Past the limit: the 400 KiB call goes, the others stay.
  c.Open(7, 300 * kKiB);
  EXPECT_EQ(c.Resets(), (std::map<uint32_t, uint32_t>{{5, test::kRefusedStream}}));
  EXPECT_LE(c.held(), options.max_connection_memory_bytes);
  // A call too large for the connection on its own ends up the largest.
  c.Open(9, 1200 * kKiB);
  EXPECT_EQ(c.Resets()[9], test::kRefusedStream);
  EXPECT_LE(c.held(), options.max_connection_memory_bytes);
}

TEST(SessionMemoryTest, OverTheServersBudgetTheIdleHolderShedsWhatHasNotRun) {
  TransportOptions options;
  options.shed_budget_burst = 2;
  MemoryBudget budget(2048 * kKiB);
  Client small(options, budget);
  Client idle(options, budget);
  Client busy(options, budget);
  small.Open(1, 10 * kKiB);
  idle.Open(1, 400 * kKiB);
  idle.Open(3, 500 * kKiB);
  uint32_t stream = 1;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // The busy connection grows past the budget: the idle one, holding
    // much for longest, is asked; the small one and the busy one are not.
    const uint32_t first = stream;
    for (int i = 0; i < 80 && idle.shed_requests() < round; ++i, stream += 2) {
      busy.Open(stream, 30 * kKiB);
    }
    ASSERT_EQ(idle.shed_requests(), round);
    // Still over when the request is taken.
    for (int i = 0; i < 20 && !budget.over(); ++i, stream += 2) busy.Open(stream, 10 * kKiB);
    ASSERT_TRUE(budget.over());
    EXPECT_EQ(busy.shed_requests(), 0);
    EXPECT_EQ(small.shed_requests(), 0);
    idle.ShedAsAsked();
    const auto resets = idle.Resets();
    EXPECT_EQ(resets.size(), 1u) << "only as much as puts the server back below";
    for (const auto& [id, code] : resets) EXPECT_EQ(code, test::kRefusedStream) << id;
    EXPECT_FALSE(budget.over());
    // The busy one's calls finish (here: are reset by the client), and the
    // idle one holds much again.
    busy.Feed([&] {
      std::string rst;
      for (uint32_t s = first; s < stream; s += 2) rst += test::RstStreamFrame(s, 8);
      return rst;
    }());
    idle.Open(static_cast<uint32_t>(3 + 2 * round), 900 * kKiB);
    // Within its shed budget of two, no GOAWAY; past it, one.
    EXPECT_EQ(idle.goaway(), round <= 2 ? "" : "too_many_shed_calls");
  }
  EXPECT_TRUE(small.Resets().empty());
}

// What the account holds for a large head waiting for its message is about
// what the allocator gave for it, its metadata's room and index included,
// so that the budget bounds the memory and not only the fields' bytes.
TEST(SessionMemoryTest, ALargeHeadIsChargedWhatItTakes) {
  if (test::kSanitized) GTEST_SKIP() << "a sanitizer's allocator counts differently";
  TransportOptions options;
  MemoryBudget budget(std::size_t{1} << 30);
  Client c(options, budget);
  uint32_t stream = 1;
  for (const std::size_t field : {8000, 100}) {
    SCOPED_TRACE(field);
    const std::size_t before = Allocated(), held = c.held();
    c.Open(stream, 1000 * kKiB, field);
    stream += 2;
    const auto given = static_cast<double>(Allocated() - before);
    const auto charged = static_cast<double>(c.held() - held);
    EXPECT_NEAR(charged, given, given * 0.05) << "charged " << charged << ", given " << given;
  }
  EXPECT_TRUE(c.Resets().empty());
}

// A request body mapped on its own is not unmapped on the event loop: the
// budget's discard takes it, whether its call was answered, or still open
// when the connection went.
TEST(SessionMemoryTest, LargeBodiesGoToTheBudgetsDiscard) {
  TransportOptions options;
  MemoryBudget budget(std::size_t{1} << 30);
  std::vector<std::size_t> discarded;  // their capacities
  budget.set_on_discard([&](const std::string& block) { discarded.push_back(block.capacity()); });
  const auto prefix = [](uint32_t n) {
    return std::string{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  {
    Client c(options, budget);
    c.Open(1, 0);
    c.Feed(test::DataFrame(1, prefix(300000) + std::string(16000, 'm'), false));
    for (int i = 0; i < 17; ++i) c.Feed(test::DataFrame(1, std::string(16000, 'm'), false));
    c.Feed(test::DataFrame(1, std::string(300000 - 18 * 16000, 'm'), true));
    EXPECT_EQ(discarded.size(), 1u) << "the answered call's body";
    c.Open(3, 0);
    c.Feed(test::DataFrame(3, prefix(1000000) + std::string(1000, 'm'), false));
    c.Open(5, 0);
    c.Feed(test::DataFrame(5, prefix(1000) + std::string(1000, 'm'), false));  // small: kept inline
  }
  ASSERT_EQ(discarded.size(), 2u) << "the open call's body, with the connection";
  EXPECT_GE(discarded[0], 300000u);
  EXPECT_GE(discarded[1], 1000000u);
}

}  // namespace
}  // namespace kelm::rpc::http2
