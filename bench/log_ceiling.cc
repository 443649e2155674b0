// How many log entries per second the process's logger gets onto its fd 2 as
// threads are added: the serialized part of a call's logging, measured.
//   log_ceiling [entries-per-thread] [--exclusive] 2>TARGET
// Each thread prints the two entries of a call (the lines Check logs) in turn;
// standard output gets, per thread count, the entries per second and the
// wall time per entry. When the rate stops growing with threads, the time per
// entry is what one entry holds everybody else up: the ceiling is its inverse.
// --exclusive takes the logger's lock exclusively for every entry, as it was
// taken before entries the kernel keeps whole went under the shared lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

int main(int argc, char** argv) {
  const long per_thread = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  const unsigned cpus = std::thread::hardware_concurrency();
  const bool exclusive = argc > 2 && std::strcmp(argv[2], "--exclusive") == 0;
  kelm::log::Logger exclusive_logger(
      &kelm::log::WriteStderr, [] { return std::chrono::system_clock::now(); }, 0);
  kelm::log::Logger& logger = exclusive ? exclusive_logger : kelm::log::Default();
  std::printf("fd 2 writes whole up to %zu bytes without our lock; lock taken %s\n",
              kelm::log::WholeWriteLimit(2), exclusive ? "exclusively" : "as the logger does");
  std::printf("%8s %14s %12s\n", "threads", "entries/s", "ns/entry");
  for (unsigned threads = 1; threads <= cpus; threads *= 2) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&logger, per_thread] {
        for (long i = 0; i < per_thread; i += 2) {
          logger.Print("metadata: [2.0.1]");
          logger.Print("SDK Version: 0.4.2");
        }
      });
    }
    for (auto& th : pool) th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double entries = static_cast<double>(per_thread) * threads;
    std::printf("%8u %14.0f %12.1f\n", threads, entries / seconds, seconds * 1e9 / entries);
    std::fflush(stdout);
  }
  return 0;
}
