// The server's allocator policy: large blocks straight from the system, and
// the heap's free memory handed back a moment after the event loops'
// connections freed a few MiB they do not take again (several at once: one
// trim). A trim walks the whole heap, so it runs on a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "rpc/http2/memory_account.h"

namespace kelm::rpc {

class HeapTrimmer {
 public:
  // Fixes the allocator's mmap threshold for the process, and takes the
  // budget's requests for a trim.
  explicit HeapTrimmer(http2::MemoryBudget& budget);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Starts the thread; throws std::system_error as std::thread does. Trims
  // asked for before wait for it.
  void Start();
  // Ends the thread; a trim asked for and not yet begun is not run.
  void Stop();

 private:
  // Any thread.
  void Schedule();
  void Run();

  http2::MemoryBudget& budget_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace kelm::rpc
