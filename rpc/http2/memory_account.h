// Memory held on behalf of peers: one budget for the whole server and one
// account per connection that charges it. Everything a connection keeps for
// its client (header fields of calls not yet answered, request messages,
// answers not yet written, its buffers, nghttp2's own allocations) goes
// through its account, so a limit can be decided from one number.
//
// The server-wide figure is shared by every event loop, so an account
// reports to it only when its own figure has moved by a batch since the last
// report: a call's few hundred bytes cost no atomic operation, and the
// server's figure is within one batch per connection of the truth.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelm::rpc::http2 {

// ServerMemoryBudgetFor the memory limit of this process's cgroup (cgroup v2
// memory.max, v1 memory.limit_in_bytes). Read once per process.
std::size_t DefaultServerMemoryBudget();
// The budget that leaves a cgroup's `limit` room for what the budget does not
// count (0: no limit, 1 GiB): 96 MiB set aside for the allocator's slack and
// the process's base, three quarters of the rest, at least a quarter of the
// limit, at most 1 GiB.
std::size_t ServerMemoryBudgetFor(std::size_t limit);

class ConnectionAccount;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return Clamp(used_.load(std::memory_order_relaxed)); }
  bool over() const { return used_.load(std::memory_order_relaxed) > Signed(limit_); }
  std::size_t connections() const {
    return static_cast<std::size_t>(connections_.load(std::memory_order_relaxed));
  }
  // What one connection may hold while the server is over its budget.
  std::size_t fair_share() const {
    const std::size_t n = connections();
    return limit_ / (n == 0 ? 1 : n);
  }

  // Called (on the releasing thread) when a connection that held much has
  // given it back, or shed much, so the allocator's free memory can go back
  // to the system: each event loop's allocator keeps what it freed for
  // itself, where another loop under attack cannot reuse it.
  void set_on_large_release(std::function<void()> f) { on_large_release_ = std::move(f); }

  // Once the event loops have stopped: what their connections free as they
  // are destroyed asks no loop to shed and calls no on_large_release.
  void Detach() {
    on_large_release_ = nullptr;
    detached_ = true;
  }

 private:
  friend class ConnectionAccount;
  static int64_t Signed(std::size_t n) {
    return n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }
  static std::size_t Clamp(int64_t n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }

  // A connection that holds much and sits idle would never look at the
  // budget again: once the server is over it, the large holders above their
  // share are asked to shed, each on its own event loop.
  void AskLargeHoldersToShed(const ConnectionAccount* asking);

  const std::size_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> connections_{0};
  std::function<void()> on_large_release_;
  bool detached_ = false;  // set after the loops' threads have joined
  std::mutex holders_mu_;
  ConnectionAccount* large_holders_ = nullptr;  // guarded by holders_mu_
};

// One connection's bytes. Not thread-safe: it belongs to the connection's
// event loop.
class ConnectionAccount {
 public:
  // Movement of the connection's figure that is reported to the budget at once.
  static constexpr std::size_t kReportBatch = 32 * 1024;
  // A connection that held this much at some point trims the allocator when it goes.
  static constexpr std::size_t kLargePeak = 8u << 20;
  // A connection holding this much is one the budget may ask to shed.
  static constexpr std::size_t kLargeHolder = 1u << 20;

  ConnectionAccount(MemoryBudget& budget, std::size_t limit);
  ~ConnectionAccount();
  ConnectionAccount(const ConnectionAccount&) = delete;
  ConnectionAccount& operator=(const ConnectionAccount&) = delete;

  void Charge(std::size_t n) {
    held_ += n;
    if (held_ > peak_) peak_ = held_;
    if (held_ > reported_.load(std::memory_order_relaxed) + kReportBatch) Report();
  }
  void Release(std::size_t n) {
    held_ -= n;
    if (held_ + kReportBatch < reported_.load(std::memory_order_relaxed)) Report();
  }
  // Memory let go at once by shedding: past kLargePeak, a trim is asked for.
  void OnShed(std::size_t bytes) {
    if (bytes >= kLargePeak && budget_.on_large_release_) budget_.on_large_release_();
  }

  // Replaces what was charged for one thing by its new size.
  void Resize(std::size_t from, std::size_t to) {
    if (to >= from) {
      Charge(to - from);
    } else {
      Release(from - to);
    }
  }

  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

  // Over the connection's own limit, or over its share of a server that is
  // over its budget: the connection must give bytes back.
  bool over() const { return held_ > limit_ || (budget_.over() && held_ > budget_.fair_share()); }
  // A new stream is refused before it stores anything while over().
  bool admits_new_stream() const { return !over(); }

  MemoryBudget& budget() const { return budget_; }

  // How the budget asks this connection to shed: called from any thread,
  // at most once until ShedDone(); it must only hand the work over to the
  // connection's own event loop. Set before the connection can hold much:
  // it is read only while the connection holds kLargeHolder or more.
  void set_shed_request(std::function<void()> f) { shed_request_ = std::move(f); }
  void ShedDone() { shed_pending_.store(false, std::memory_order_relaxed); }

 private:
  friend class MemoryBudget;
  void Report();
  void List();
  void Unlist();

  MemoryBudget& budget_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::atomic<std::size_t> reported_{0};  // read by other connections' loops
  std::size_t peak_ = 0;
  std::function<void()> shed_request_;
  std::atomic<bool> shed_pending_{false};
  // In the budget's list of large holders (guarded by its mutex).
  bool listed_ = false;
  ConnectionAccount* prev_ = nullptr;
  ConnectionAccount* next_ = nullptr;
};

}  // namespace kelm::rpc::http2
