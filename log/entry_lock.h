// The logger's lock, taken around each entry's write: shared by entries the
// kernel writes whole on its own, exclusive for the rest. Shared holders run
// their write(2) side by side, and each counts itself in on a cache line of its
// own, so event loops logging at once share no line of ours either; an
// exclusive holder keeps every other entry out for the length of its write. A
// waiting exclusive entry stops new shared ones, so a steady stream of them
// cannot starve a long entry on a pipe.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace kelm::log {

class EntryLock {
 public:
  EntryLock() { pthread_mutex_init(&exclusive_, nullptr); }
  ~EntryLock() { pthread_mutex_destroy(&exclusive_); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

  void lock() {
    // One exclusive holder at a time; it spins a bounded while before
    // sleeping, since a holder keeps the lock for about one write(2), shorter
    // than a futex sleep and wake-up.
    int spins = 0;
    while (pthread_mutex_trylock(&exclusive_) != 0) {
      if (++spins == kSpins) {
        pthread_mutex_lock(&exclusive_);
        break;
      }
      Pause();
    }
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      for (int i = 0; slot.holders.load(std::memory_order_seq_cst) != 0; ++i) Backoff(i);
    }
  }
  void unlock() {
    writer_.store(false, std::memory_order_release);
    pthread_mutex_unlock(&exclusive_);
  }

  void lock_shared() {
    Slot& slot = slots_[MySlot()];
    for (;;) {
      // Counted in, then the writer looked at: with both orders sequentially
      // consistent, a writer that raised its flag sees this count, or this
      // sees the flag.
      slot.holders.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      slot.holders.fetch_sub(1, std::memory_order_release);
      for (int i = 0; writer_.load(std::memory_order_acquire); ++i) Backoff(i);
    }
  }
  void unlock_shared() { slots_[MySlot()].holders.fetch_sub(1, std::memory_order_release); }

 private:
  // Past this the holder is likely off-CPU: at 20 ns a pause (the benchmark
  // VM's), about 60 us, well over a write(2).
  static constexpr int kSpins = 2000;
  // Threads past this many share slots; the counts stay right, only the lines
  // are shared.
  static constexpr std::size_t kSlots = 64;

  struct alignas(64) Slot {
    std::atomic<int> holders{0};
  };

  static std::size_t MySlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // A holder is inside one write(2): spin, then give the CPU away in case it
  // is waiting for it.
  static void Backoff(int round) {
    if (round < kSpins) {
      Pause();
    } else {
      sched_yield();
    }
  }

  pthread_mutex_t exclusive_;
  std::atomic<bool> writer_{false};
  std::array<Slot, kSlots> slots_{};
};

}  // namespace kelm::log
