// What every hostile-client test needs: the server as a child process whose
// memory can be read, a well-behaved client that keeps calling Check on its
// own connection while an attack runs, and the request it sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "test/support/check_call.h"
#include "test/support/core_process.h"
#include "test/support/h2_client.h"
#include "test/support/sanitizers.h"

namespace kelm::test {

// The request helpers, the process wrapper and the sanitizer figures come from
// test/support, shared with the other tests of the binary; the defaults below
// are the hostile tests' own.

// The head of a Check call, with "version: hostile".
inline HeaderFields CheckHead() { return CheckHead("hostile"); }
// A HealthCheckRequest naming "v1", length-prefixed.
inline std::string CheckMessage() { return CheckMessage("v1"); }

// The server under attack, run as a child so its memory is its own.
using ServerProcess = CoreProcess;

struct MonitorReport {
  int calls = 0;
  int failures = 0;
  std::chrono::microseconds worst{0};
  std::string first_failure;
};

// A well-behaved client calling Check one call after another until stopped:
// on one connection of its own, or on a new connection for each call (the
// call's time then includes the connection's set-up).
class Monitor {
 public:
  explicit Monitor(uint16_t port, bool connection_per_call = false);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  MonitorReport Stop();
  int calls() const { return calls_.load(); }

 private:
  void Run(uint16_t port);
  void RunConnectionPerCall(uint16_t port);
  void Record(std::chrono::microseconds took);
  void Fail(std::string why);
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::mutex mu_;
  MonitorReport report_;
  std::thread thread_;
  bool stopped_ = false;
};

// Every frame until the server closes or `timeout` passes.
struct Drained {
  std::vector<Frame> frames;
  bool closed = false;
};
Drained Drain(H2Client& client, std::chrono::milliseconds timeout);
const Frame* FindGoaway(const std::vector<Frame>& frames);

// The memory budget a server with default options takes when it runs as
// `pid`: the server's own rule applied to the memory limit of that
// process's cgroup.
std::size_t DefaultMemoryBudget(pid_t pid);

// CPU time (user and system) `pid` has used so far, in seconds; -1 if unreadable.
double CpuSeconds(pid_t pid);

// Raises the soft descriptor limit as far as the hard one allows; returns it.
std::size_t RaiseFdLimit();

}  // namespace kelm::test
