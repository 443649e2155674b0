// Helpers of the fault tests: what /proc says about a process, Check calls
// as raw frames, and a spawned `core` whose stderr is whatever the test hands it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test/support/h2_client.h"

namespace kelm::test::faults {

// Sanitizer builds: ASan holds freed memory in quarantine and ASan and TSan
// map shadow memory, so resident-set figures measure the tool, not the
// server; and everything runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
// Factor for waits that depend on how fast the server works through a backlog.
inline constexpr int kSlowdown = kSanitized ? 4 : 1;

// True when this build carries UBSan's vptr check (the test and the binary
// it starts are built alike). The check opens a pipe(2) to probe memory, so
// in a process with no descriptor left it reports a fault that is not one.
bool VptrChecked();

// User plus system CPU time of the whole process, in clock ticks; -1 if gone.
long CpuTicks(pid_t pid);
// VmRSS in KiB; -1 if gone.
long ResidentKiB(pid_t pid);
// Entries of /proc/PID/fd; -1 if gone.
int OpenFds(pid_t pid);

// Request head of core.Core/Check, with `version` metadata when not empty.
HeaderFields CheckHead(std::string_view version = {});
// A gRPC-framed HealthCheckRequest naming `sdk_version`.
std::string CheckMessage(std::string_view sdk_version);
// HEADERS and DATA (END_STREAM) of one whole call.
std::string CheckCall(H2Client& client, uint32_t stream, std::string_view version,
                      std::string_view sdk_version);
// True for a complete answer: END_STREAM with grpc-status 0, no reset.
bool AnsweredOk(const CallResult& r);
// One call on a set-up connection, read to its end.
bool CallOk(H2Client& client, uint32_t stream, std::chrono::milliseconds timeout);

// A connection that sends calls and reads nothing, set up and granted all
// the window it can, so that only its not reading holds the server back.
class StuckPeer {
 public:
  bool Connect(uint16_t port);
  // Sends calls until the socket takes nothing for 500 ms: by then the
  // server has stopped reading, its answers being unread. The calls of the
  // last batch that did not fit stay in unsent(). False if it never stalls.
  bool SendUntilStalled();

  H2Client& client() { return client_; }
  std::size_t calls() const { return calls_; }  // sent or in unsent()
  const std::string& unsent() const { return unsent_; }

 private:
  H2Client client_;
  std::size_t calls_ = 0;
  uint32_t stream_ = 1;
  std::string unsent_;
};

// The port of a start-up line ("... server listening at [::]:PORT").
std::optional<uint16_t> StartupPort(std::string_view line);

// `core` started with stdin and stdout on /dev/null and stderr on
// `stderr_fd` (not closed here), signals at their defaults. The destructor
// kills and reaps it unless Reap() already did.
class SpawnedCore {
 public:
  SpawnedCore() = default;
  ~SpawnedCore();
  SpawnedCore(const SpawnedCore&) = delete;
  SpawnedCore& operator=(const SpawnedCore&) = delete;

  bool Start(const std::string& path, const std::vector<std::string>& args, int stderr_fd);
  pid_t pid() const { return pid_; }
  // Waits up to `timeout`; the wait(2) status, or nullopt if still running.
  std::optional<int> Reap(std::chrono::milliseconds timeout);
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Reads fd until `substring` shows up or `timeout` passes; appends to *out.
bool ReadUntil(int fd, std::string_view substring, std::chrono::milliseconds timeout,
               std::string* out);

}  // namespace kelm::test::faults
