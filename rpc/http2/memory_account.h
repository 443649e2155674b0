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
//
// The figures also tell, per event loop, how much was freed since the loop's
// high mark: each loop's allocator keeps that memory for itself, so past a
// few MiB over all loops a trim of the allocator is asked for. Until the trim
// has run, that memory is still the server's: what the budget bounds is what
// the connections hold plus what their loops freed and keep (the footprint).
//
// Past the budget, the budget asks for a trim and picks the connections to
// shed: those whose sheddable bytes (calls that have not run) are the most
// and have sat the longest without growing, whatever their size, until the
// footprint is back below it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelm::rpc::http2 {

class ConnectionAccount;

// What the connections of one event loop hold, and the most they held since
// the last trim: the difference is memory that loop's allocator keeps.
class LoopMemory {
 public:
  // Called on the loop's thread only; returns the loop's slack. Of what
  // was freed, `returned` went back to the system as it was (blocks mapped
  // on their own): the allocator keeps none of it.
  int64_t Move(int64_t delta, int64_t returned = 0) {
    if (reset_high_.exchange(false, std::memory_order_relaxed)) high_ = held_;
    held_ += delta;
    high_ = std::max(high_ - returned, held_);
    const int64_t slack = high_ - held_;
    slack_.store(slack, std::memory_order_relaxed);
    return slack;
  }
  int64_t slack() const { return slack_.load(std::memory_order_relaxed); }
  // After a trim (any thread): what the loop holds becomes its high mark.
  void Trimmed() {
    slack_.store(0, std::memory_order_relaxed);
    reset_high_.store(true, std::memory_order_relaxed);
  }

 private:
  int64_t held_ = 0;  // the loop's thread only
  int64_t high_ = 0;
  std::atomic<int64_t> slack_{0};
  std::atomic<bool> reset_high_{false};
};

class MemoryBudget {
 public:
  // Memory freed over all loops, not yet trimmed, past which a trim is asked for.
  static constexpr std::size_t kTrimSlack = 16u << 20;

  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return Clamp(used_.load(std::memory_order_relaxed)); }
  bool over() const { return used_.load(std::memory_order_relaxed) > Signed(limit_); }
  // Where shedding for the budget brings the footprint back to: a 16th
  // below it, so the next few batches of growth do not start another round.
  std::size_t shed_target() const { return limit_ - limit_ / 16; }
  bool above_shed_target() const { return Footprint() > Signed(shed_target()); }
  // Over by more than shedding keeps up with: connections above their share
  // then refuse and shed on their own, as they see it.
  bool far_over() const {
    return used_.load(std::memory_order_relaxed) > Signed(limit_ + limit_ / 32);
  }
  std::size_t connections() const {
    return static_cast<std::size_t>(connections_.load(std::memory_order_relaxed));
  }
  // What one connection may hold while the server is far over its budget.
  std::size_t fair_share() const {
    const std::size_t n = connections();
    return limit_ / (n == 0 ? 1 : n);
  }

  // Event loops: each registers once, before serving, and binds its thread,
  // so the accounts made on it count to it. Accounts made on any other
  // thread count to no loop.
  LoopMemory& AddLoop();
  void BindThisThread(LoopMemory& loop);
  // Freed and not yet trimmed, over all loops.
  std::size_t slack() const;

  // Called (on the thread whose account moved) when the loops together keep
  // kTrimSlack or more that their connections freed, so the allocator's free
  // memory can go back to the system; Trimmed() once it has.
  void set_on_trim_wanted(std::function<void()> f) { on_trim_wanted_ = std::move(f); }
  void Trimmed();

  // A block mapped on its own that a connection lets go: unmapping it holds
  // the loop up (its pages, and every CPU's view of them), so it is handed
  // to `f`, which frees it off the event loops, when set.
  void set_on_discard(std::function<void(std::string)> f) { on_discard_ = std::move(f); }
  void Discard(std::string block) {
    if (on_discard_) on_discard_(std::move(block));
  }

  // Once the event loops have stopped: what their connections free as they
  // are destroyed asks no loop to shed, asks for no trim and is freed there.
  void Detach() {
    on_trim_wanted_ = nullptr;
    on_discard_ = nullptr;
    detached_ = true;
  }

 private:
  friend class ConnectionAccount;
  static int64_t Signed(std::size_t n) {
    return n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }
  static std::size_t Clamp(int64_t n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }

  // What the connections hold and their loops' allocators keep.
  int64_t Footprint() const {
    return used_.load(std::memory_order_relaxed) + static_cast<int64_t>(slack());
  }
  // The loop this thread runs, or null.
  LoopMemory* ThisThreadsLoop() const;
  void OnLoopSlack(int64_t slack);
  void AskForTrim();
  // The footprint is over the budget: asks for a trim of what the loops keep,
  // and asks the connections to shed whose calls hold the most for the
  // longest without growing, until what they hold would bring it back below
  // the budget, less a margin. One scan at a time, and not again before the
  // server's figure has moved some more.
  void ShedVictims();

  const std::size_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> connections_{0};
  // Counts the reports that grew an account: the clock by which "sat the
  // longest without growing" is told, with no clock read.
  std::atomic<uint64_t> growth_clock_{0};
  std::atomic<uint64_t> next_scan_{0};
  // What connections were asked to shed and have not taken up yet.
  std::atomic<int64_t> shed_outstanding_{0};
  std::function<void()> on_trim_wanted_;
  std::function<void(std::string)> on_discard_;
  bool detached_ = false;                           // set after the loops' threads have joined
  std::vector<std::unique_ptr<LoopMemory>> loops_;  // fixed once serving
  std::atomic<bool> trim_asked_{false};
  std::mutex scan_mu_;
  std::mutex holders_mu_;
  ConnectionAccount* holders_ = nullptr;  // guarded by holders_mu_
};

// One connection's bytes. Not thread-safe: it belongs to the connection's
// event loop.
class ConnectionAccount {
 public:
  // Movement of the connection's figure that is reported to the budget at once.
  static constexpr std::size_t kReportBatch = 32 * 1024;
  // A connection holding this much is one the budget may ask to shed.
  static constexpr std::size_t kHolder = 2 * kReportBatch;

  ConnectionAccount(MemoryBudget& budget, std::size_t limit);
  ~ConnectionAccount();
  ConnectionAccount(const ConnectionAccount&) = delete;
  ConnectionAccount& operator=(const ConnectionAccount&) = delete;

  void Charge(std::size_t n) {
    held_ += n;
    if (held_ > reported_.load(std::memory_order_relaxed) + kReportBatch) Report();
  }
  void Release(std::size_t n) {
    held_ -= n;
    if (held_ + kReportBatch < reported_.load(std::memory_order_relaxed)) Report();
  }

  // Of what is released next, `n` bytes go back to the system as they are
  // freed, and stay in no loop's allocator.
  void NoteReturned(std::size_t n) { returned_ += n; }

  // Replaces what was charged for one thing by its new size.
  void Resize(std::size_t from, std::size_t to) {
    if (to >= from) {
      Charge(to - from);
    } else {
      Release(from - to);
    }
  }

  // The part of held() that shedding can give back: calls that have not
  // run. Kept by the connection's call table.
  void set_sheddable(std::size_t n) { sheddable_.store(n, std::memory_order_relaxed); }
  std::size_t sheddable() const { return sheddable_.load(std::memory_order_relaxed); }

  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

  // Over the connection's own limit, or over its share of a server far over
  // its budget: the connection must give bytes back. Within that, the
  // budget picks whom to shed.
  bool over() const {
    return held_ > limit_ || (budget_.far_over() && held_ > budget_.fair_share());
  }
  // A new stream is refused before it stores anything while over().
  bool admits_new_stream() const { return !over(); }

  MemoryBudget& budget() const { return budget_; }

  // How the budget asks this connection to shed: called from any thread,
  // at most once until ShedDone(); it must only hand the work over to the
  // connection's own event loop. Set before the connection can hold much:
  // it is read only while the connection holds kHolder or more.
  void set_shed_request(std::function<void()> f) { shed_request_ = std::move(f); }
  // How much the last request asked for: the connection sheds its largest
  // calls until it has given back this much, so a round frees about what
  // puts the server back below its budget, not every victim's all.
  std::size_t shed_wanted() const { return shed_wanted_.load(std::memory_order_relaxed); }
  void ShedDone() {
    if (shed_pending_.exchange(false, std::memory_order_relaxed)) {
      budget_.shed_outstanding_.fetch_sub(
          static_cast<int64_t>(shed_wanted_.load(std::memory_order_relaxed)),
          std::memory_order_relaxed);
    }
  }

 private:
  friend class MemoryBudget;
  void Report();
  void List();
  void Unlist();

  MemoryBudget& budget_;
  LoopMemory* const loop_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t returned_ = 0;  // not yet reported to the loop
  // Read by other loops' scans.
  std::atomic<std::size_t> reported_{0};
  std::atomic<std::size_t> sheddable_{0};
  std::atomic<uint64_t> last_growth_{0};
  std::function<void()> shed_request_;
  std::atomic<bool> shed_pending_{false};
  std::atomic<std::size_t> shed_wanted_{0};
  // In the budget's list of holders (guarded by its mutex).
  bool listed_ = false;
  ConnectionAccount* prev_ = nullptr;
  ConnectionAccount* next_ = nullptr;
};

}  // namespace kelm::rpc::http2
