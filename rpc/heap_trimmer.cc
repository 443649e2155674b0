#include "rpc/heap_trimmer.h"

#include <malloc.h>

#include <chrono>
#include <utility>

#include "rpc/http2/message_framer.h"

namespace kelm::rpc {
namespace {

// Large request bodies are allocated whole at this size (MessageFramer).
constexpr int kMmapThreshold = static_cast<int>(http2::MessageFramer::kReserveWholeFrom);
// Short, so what a loop freed does not wait long; and not more often than
// kTrimInterval, since a trim locks each loop's heap while it walks it.
constexpr auto kTrimDelay = std::chrono::milliseconds(1);
constexpr auto kTrimInterval = std::chrono::milliseconds(10);

}  // namespace

HeapTrimmer::HeapTrimmer(http2::MemoryBudget& budget) : budget_(budget) {
  // A fixed threshold: glibc would otherwise raise it to the size of each
  // large block freed, and a peer's megabytes of messages would then stay in
  // the heap after their calls. Large blocks are rare on the hot path.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  budget_.set_on_trim_wanted([this] { Schedule(); });
  budget_.set_on_discard([this](std::string block) { Discard(std::move(block)); });
}

HeapTrimmer::~HeapTrimmer() { Stop(); }

void HeapTrimmer::Start() {
  thread_ = std::thread([this] { Run(); });
}

void HeapTrimmer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HeapTrimmer::Schedule() {
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
  }
  cv_.notify_one();
}

void HeapTrimmer::Discard(std::string block) {
  {
    std::lock_guard lock(mu_);
    discarded_.push_back(std::move(block));
  }
  cv_.notify_one();
}

bool HeapTrimmer::FreeDiscarded(std::unique_lock<std::mutex>& lock) {
  while (!discarded_.empty() && !stopping_) {
    std::vector<std::string> blocks;
    blocks.swap(discarded_);
    lock.unlock();
    blocks.clear();
    lock.lock();
  }
  return !stopping_;
}

bool HeapTrimmer::Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (cv_.wait_until(lock, until, [this] { return stopping_ || !discarded_.empty(); })) {
    if (!FreeDiscarded(lock)) return false;
  }
  return !stopping_;
}

void HeapTrimmer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stopping_ || !discarded_.empty(); });
    if (!FreeDiscarded(lock)) return;
    if (!wanted_) continue;
    // Let the rest of a closing attack be freed first.
    if (!Wait(lock, kTrimDelay)) return;
    wanted_ = false;
    lock.unlock();
    // Marks first: what is freed while the trim runs counts for the next one.
    budget_.Trimmed();
    malloc_trim(0);
    lock.lock();
    if (!Wait(lock, kTrimInterval)) return;
  }
}

}  // namespace kelm::rpc
