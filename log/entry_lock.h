// The logger's lock, taken around each entry's write: shared by entries the
// kernel writes whole on its own, exclusive for the rest. Shared holders run
// their write(2) side by side, so the lock is no queue the event loops wait in;
// an exclusive holder keeps every other entry out for the length of its write.
// Writers are preferred, so a steady stream of shared entries cannot starve a
// long entry on a pipe.
#pragma once

#include <pthread.h>

namespace kelm::log {

class EntryLock {
 public:
  EntryLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~EntryLock() { pthread_rwlock_destroy(&rw_); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

  // Spins a bounded while before sleeping: an exclusive entry holds the lock
  // for about one write(2), a couple of microseconds, which is shorter than a
  // futex sleep and wake-up.
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (pthread_rwlock_trywrlock(&rw_) == 0) return;
      Pause();
    }
    pthread_rwlock_wrlock(&rw_);
  }
  void unlock() { pthread_rwlock_unlock(&rw_); }

  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  // Past this the holder is likely off-CPU: at 20 ns a pause (the benchmark
  // VM's), about 60 us, well over a write(2).
  static constexpr int kSpins = 2000;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  pthread_rwlock_t rw_;
};

}  // namespace kelm::log
