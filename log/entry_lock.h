// A mutex that spins before it sleeps. A log entry holds the lock for about
// one write(2), a couple of microseconds, which is shorter than a futex sleep
// and wake-up: contended writers mostly get it without entering the kernel.
// glibc's own adaptive spin gives up too early for that, so lock() spins a
// bounded while on trylock first.
#pragma once

#include <pthread.h>

namespace kelm::log {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (pthread_mutex_trylock(&mu_) == 0) return;
      Pause();
    }
    pthread_mutex_lock(&mu_);
  }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  // Past this the holder is likely off-CPU. The bound's length depends on the
  // CPU's pause: 20 ns on the benchmark VM, so about 60 us there, well over a
  // write(2); a bound of 150 (about one slow write) measured the same, since
  // waits that long are rare.
  static constexpr int kSpins = 2000;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  pthread_mutex_t mu_;
};

}  // namespace kelm::log
