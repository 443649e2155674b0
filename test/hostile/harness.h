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
#include "test/support/h2_client.h"
#include "test/support/process.h"

namespace kelm::test {

// Sanitizers slow the server down by an order of magnitude; latency bounds
// scale with them so they catch stalls, not instrumentation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

// Sanitizers keep freed memory in quarantine and add shadow memory: resident
// memory says nothing about the server there, so memory bounds are not checked.
inline constexpr bool kSanitized = kSlowdown > 1;

// The head of a Check call, with one "version" metadata entry.
HeaderFields CheckHead(std::string version = "hostile");
// A HealthCheckRequest naming `version`, length-prefixed.
std::string CheckMessage(std::string_view version = "v1");
// A request whose protobuf body is exactly `body_bytes` long: an unknown
// field Check ignores, so the message costs no log line.
std::string PaddedCheckMessage(std::size_t body_bytes);

// The server under attack, run as a child so its memory is its own.
class ServerProcess {
 public:
  ~ServerProcess();
  // Starts `path` with `args` and waits for its start-up line.
  Status Start(const std::string& path, const std::vector<std::string>& args);
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  bool Running();
  // From /proc/PID/status, in bytes; 0 if unreadable.
  std::size_t Rss() const { return StatusBytes("VmRSS:"); }
  std::size_t PeakRss() const { return StatusBytes("VmHWM:"); }
  // Lines on standard error that are neither the start-up line nor the two
  // lines Check logs per call: at the default threshold there must be none.
  std::vector<std::string> UnexpectedStderr();
  // Lines of standard error containing `text`.
  std::size_t CountStderr(std::string_view text);

 private:
  std::size_t StatusBytes(std::string_view key) const;
  ChildProcess child_;
  uint16_t port_ = 0;
};

struct MonitorReport {
  int calls = 0;
  int failures = 0;
  std::chrono::microseconds worst{0};
  std::string first_failure;
};

// A well-behaved client on its own connection calling Check one call after
// another until stopped.
class Monitor {
 public:
  explicit Monitor(uint16_t port);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  MonitorReport Stop();
  int calls() const { return calls_.load(); }

 private:
  void Run(uint16_t port);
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

// Raises the soft descriptor limit as far as the hard one allows; returns it.
std::size_t RaiseFdLimit();

}  // namespace kelm::test
