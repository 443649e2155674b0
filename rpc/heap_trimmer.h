// The server's allocator policy: large blocks straight from the system and
// back to it off the event loops, and the heap's free memory handed back a
// moment after the event loops' connections freed a few MiB they do not take
// again (several at once: one trim). A trim walks the whole heap, and
// unmapping a large block makes every CPU drop its view of the pages: both
// run on a thread of their own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/http2/memory_account.h"

namespace kelm::rpc {

class HeapTrimmer {
 public:
  // Fixes the allocator's mmap threshold for the process, and takes the
  // budget's requests for a trim and its discarded blocks.
  explicit HeapTrimmer(http2::MemoryBudget& budget);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Starts the thread; throws std::system_error as std::thread does. Trims
  // asked for and blocks discarded before wait for it.
  void Start();
  // Ends the thread; a trim asked for and not yet begun is not run, and the
  // blocks still waiting are freed with the trimmer.
  void Stop();

 private:
  // Any thread.
  void Schedule();
  void Discard(std::string block);
  void Run();
  // Frees the discarded blocks outside the lock; false once stopping.
  bool FreeDiscarded(std::unique_lock<std::mutex>& lock);
  // Waits `d`, freeing what is discarded meanwhile; false once stopping.
  bool Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d);

  http2::MemoryBudget& budget_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;                 // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::vector<std::string> discarded_;  // guarded by mu_
};

}  // namespace kelm::rpc
