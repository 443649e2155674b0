#include "rpc/http2/memory_account.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace kelm::rpc::http2 {
namespace {

constexpr std::size_t kDefaultBudget = std::size_t{1} << 30;

// A cgroup limit file holds a number of bytes, or "max" for none.
std::size_t ReadLimit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text == "max") return 0;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return 0;  // v1 writes a huge number for none
    value = value * 10 + digit;
  }
  return value;
}

// The process's own cgroup: "0::/path" (v2) or "N:memory:/path" (v1).
std::size_t CgroupMemoryLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::size_t lowest = 0;
  auto take = [&lowest](std::size_t v) {
    if (v != 0 && (lowest == 0 || v < lowest)) lowest = v;
  };
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      take(ReadLimit("/sys/fs/cgroup" + path + "/memory.max"));
      take(ReadLimit("/sys/fs/cgroup/memory.max"));  // a namespace's own root
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      take(ReadLimit("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
      take(ReadLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    }
  }
  return lowest;
}

}  // namespace

std::size_t DefaultServerMemoryBudget() {
  static const std::size_t budget = ServerMemoryBudgetFor(CgroupMemoryLimit());
  return budget;
}

std::size_t ServerMemoryBudgetFor(std::size_t limit) {
  // Outside the budget: the allocator's slack (64 MiB), the base (about
  // 7 MiB) and 1,800 idle connections at 14 KiB (32 MiB with them); the
  // quarter of the rest, what the kernel charges the cgroup besides (socket
  // buffers, page tables) and the accounts' unreported batches.
  constexpr std::size_t kReserve = std::size_t{96} << 20;
  if (limit == 0) return kDefaultBudget;
  const std::size_t rest = limit > kReserve ? (limit - kReserve) / 4 * 3 : 0;
  return std::min(kDefaultBudget, std::max(limit / 4, rest));
}

ConnectionAccount::ConnectionAccount(MemoryBudget& budget, std::size_t limit)
    : budget_(budget), limit_(limit) {
  budget_.connections_.fetch_add(1, std::memory_order_relaxed);
}

ConnectionAccount::~ConnectionAccount() {
  if (listed_) Unlist();
  budget_.used_.fetch_sub(static_cast<int64_t>(reported_.load(std::memory_order_relaxed)),
                          std::memory_order_relaxed);
  budget_.connections_.fetch_sub(1, std::memory_order_relaxed);
  if (peak_ >= kLargePeak && budget_.on_large_release_) budget_.on_large_release_();
}

void ConnectionAccount::Report() {
  const int64_t delta =
      static_cast<int64_t>(held_) - static_cast<int64_t>(reported_.load(std::memory_order_relaxed));
  const int64_t used = budget_.used_.fetch_add(delta, std::memory_order_relaxed) + delta;
  reported_.store(held_, std::memory_order_relaxed);
  if (held_ >= kLargeHolder && !listed_) {
    List();
  } else if (held_ < kLargeHolder && listed_) {
    Unlist();
  }
  if (used > MemoryBudget::Signed(budget_.limit_)) budget_.AskLargeHoldersToShed(this);
}

void ConnectionAccount::List() {
  std::lock_guard lock(budget_.holders_mu_);
  next_ = budget_.large_holders_;
  if (next_ != nullptr) next_->prev_ = this;
  prev_ = nullptr;
  budget_.large_holders_ = this;
  listed_ = true;
}

void ConnectionAccount::Unlist() {
  std::lock_guard lock(budget_.holders_mu_);
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (budget_.large_holders_ == this) budget_.large_holders_ = next_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

void MemoryBudget::AskLargeHoldersToShed(const ConnectionAccount* asking) {
  if (detached_) return;
  const std::size_t share = fair_share();
  std::lock_guard lock(holders_mu_);
  for (ConnectionAccount* a = large_holders_; a != nullptr; a = a->next_) {
    if (a == asking || a->reported_.load(std::memory_order_relaxed) <= share) continue;
    if (a->shed_request_ && !a->shed_pending_.exchange(true, std::memory_order_relaxed)) {
      a->shed_request_();
    }
  }
}

}  // namespace kelm::rpc::http2
