#include "rpc/http2/memory_account.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

struct LoopBinding {
  const MemoryBudget* budget = nullptr;
  LoopMemory* loop = nullptr;
};
thread_local LoopBinding this_threads_loop;

// A scan of the holders at most once per this many growing reports (each a
// batch): the requests of the last one have had time to take effect.
constexpr uint64_t kScanEvery = 16;

}  // namespace

LoopMemory& MemoryBudget::AddLoop() {
  loops_.push_back(std::make_unique<LoopMemory>());
  return *loops_.back();
}

void MemoryBudget::BindThisThread(LoopMemory& loop) { this_threads_loop = {this, &loop}; }

LoopMemory* MemoryBudget::ThisThreadsLoop() const {
  return this_threads_loop.budget == this ? this_threads_loop.loop : nullptr;
}

std::size_t MemoryBudget::slack() const {
  int64_t total = 0;
  for (const auto& loop : loops_) total += loop->slack();
  return Clamp(total);
}

void MemoryBudget::OnLoopSlack(int64_t slack) {
  // Only a loop that itself keeps a batch or more can have brought the sum up.
  if (slack < static_cast<int64_t>(ConnectionAccount::kReportBatch) || detached_) return;
  if (this->slack() < kTrimSlack) return;
  AskForTrim();
}

void MemoryBudget::AskForTrim() {
  if (detached_ || trim_asked_.load(std::memory_order_relaxed)) return;
  if (on_trim_wanted_ && !trim_asked_.exchange(true, std::memory_order_relaxed)) {
    on_trim_wanted_();
  }
}

void MemoryBudget::Trimmed() {
  for (const auto& loop : loops_) loop->Trimmed();
  trim_asked_.store(false, std::memory_order_relaxed);
}

ConnectionAccount::ConnectionAccount(MemoryBudget& budget, std::size_t limit)
    : budget_(budget), loop_(budget.ThisThreadsLoop()), limit_(limit) {
  budget_.connections_.fetch_add(1, std::memory_order_relaxed);
}

ConnectionAccount::~ConnectionAccount() {
  if (listed_) Unlist();
  ShedDone();  // a request it never took is not waited for
  const auto reported = static_cast<int64_t>(reported_.load(std::memory_order_relaxed));
  budget_.used_.fetch_sub(reported, std::memory_order_relaxed);
  budget_.connections_.fetch_sub(1, std::memory_order_relaxed);
  if (loop_ != nullptr) {
    budget_.OnLoopSlack(loop_->Move(-reported, static_cast<int64_t>(returned_)));
  }
}

void ConnectionAccount::Report() {
  const int64_t delta =
      static_cast<int64_t>(held_) - static_cast<int64_t>(reported_.load(std::memory_order_relaxed));
  budget_.used_.fetch_add(delta, std::memory_order_relaxed);
  reported_.store(held_, std::memory_order_relaxed);
  if (delta > 0) {
    last_growth_.store(budget_.growth_clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  }
  if (held_ >= kHolder && !listed_) {
    List();
  } else if (held_ < kReportBatch && listed_) {
    Unlist();
  }
  if (loop_ != nullptr) {
    budget_.OnLoopSlack(loop_->Move(delta, static_cast<int64_t>(std::exchange(returned_, 0))));
  }
  if (budget_.Footprint() > MemoryBudget::Signed(budget_.limit_)) budget_.ShedVictims();
}

void ConnectionAccount::List() {
  std::lock_guard lock(budget_.holders_mu_);
  next_ = budget_.holders_;
  if (next_ != nullptr) next_->prev_ = this;
  prev_ = nullptr;
  budget_.holders_ = this;
  listed_ = true;
}

void ConnectionAccount::Unlist() {
  std::lock_guard lock(budget_.holders_mu_);
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (budget_.holders_ == this) budget_.holders_ = next_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

void MemoryBudget::ShedVictims() {
  if (detached_) return;
  const uint64_t now = growth_clock_.load(std::memory_order_relaxed);
  if (now < next_scan_.load(std::memory_order_relaxed)) return;
  // Back below the budget by a margin, so the next few batches of growth do
  // not start another round at once. What connections were asked for and
  // have not shed yet (on their own loops, a moment later) is as good as
  // shed: only growth past it needs another scan, so the list is not walked
  // again and again, with every loop waiting on it, while they get to it.
  // A trim gives back what the loops keep without costing any call; it runs
  // a moment later, so shedding still counts what they keep now.
  if (slack() >= ConnectionAccount::kHolder) AskForTrim();
  int64_t excess =
      Footprint() - Signed(shed_target()) - shed_outstanding_.load(std::memory_order_relaxed);
  if (excess <= 0) return;
  std::unique_lock scan(scan_mu_, std::try_to_lock);
  if (!scan.owns_lock()) return;
  next_scan_.store(now + kScanEvery, std::memory_order_relaxed);
  struct Candidate {
    double score;
    std::size_t bytes;
    ConnectionAccount* account;
  };
  thread_local std::vector<Candidate> candidates;
  candidates.clear();
  // Under the list's lock to the end: an account leaves the list before it
  // is destroyed, so every pointer stays good while its request is made.
  std::lock_guard lock(holders_mu_);
  for (ConnectionAccount* a = holders_; a != nullptr; a = a->next_) {
    const std::size_t bytes = a->sheddable_.load(std::memory_order_relaxed);
    if (bytes < ConnectionAccount::kReportBatch) continue;
    const uint64_t last = a->last_growth_.load(std::memory_order_relaxed);
    const uint64_t idle = now > last ? now - last : 0;
    candidates.push_back({static_cast<double>(bytes) * static_cast<double>(idle + 1), bytes, a});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& x, const Candidate& y) { return x.score > y.score; });
  for (const Candidate& c : candidates) {
    if (excess <= 0) break;
    ConnectionAccount& a = *c.account;
    if (!a.shed_request_) continue;
    if (a.shed_pending_.load(std::memory_order_relaxed)) continue;  // counted already
    const std::size_t want = std::min(c.bytes, static_cast<std::size_t>(excess));
    a.shed_wanted_.store(want, std::memory_order_relaxed);
    excess -= static_cast<int64_t>(want);
    if (!a.shed_pending_.exchange(true, std::memory_order_relaxed)) {
      shed_outstanding_.fetch_add(static_cast<int64_t>(want), std::memory_order_relaxed);
      a.shed_request_();
    }
  }
}

}  // namespace kelm::rpc::http2
