// Helpers of the fault tests: the `core` process at its idle set, what /proc
// says about its CPU time, Check calls as raw frames, and a peer that never reads.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "test/support/check_call.h"
#include "test/support/core_process.h"
#include "test/support/h2_client.h"
#include "test/support/sanitizers.h"

namespace kelm::test::faults {

inline constexpr std::chrono::seconds kCallTimeout{5};
// CPU time allowed over a 2 s wait in which the process has nothing to do:
// timer wake-ups cost next to nothing, a spinning thread would take ~2 s.
inline constexpr double kIdleCpuSeconds = 0.2;
inline constexpr std::chrono::seconds kIdleWindow{2};

// True when this build carries UBSan's vptr check (the test and the binary
// it starts are built alike). The check opens a pipe(2) to probe memory, so
// in a process with no descriptor left it reports a fault that is not one.
bool VptrChecked();

// User plus system CPU time of the whole process, in clock ticks; -1 if gone.
long CpuTicks(pid_t pid);
// CPU seconds the process burns during kIdleWindow (recorded as a property).
double CpuSecondsWhileWaiting(pid_t pid);
// Resident-memory bounds are the server's own; under a sanitizer the figure
// is still recorded but left unchecked (see kSanitized). Says so when not.
bool CheckResidentMemory();
// VmRSS in KiB; 0 if gone.
inline long ResidentKiB(const CoreProcess& core) { return static_cast<long>(core.Rss() / 1024); }

// `path -port 0` past its start-up line, with one connection served and
// closed on each of its event loops, so that it holds its idle set of
// descriptors from then on.
::testing::AssertionResult StartIdle(CoreProcess& core, const std::string& path);
// True once stderr has not grown for a second, within `limit`.
bool WaitForQuietLog(CoreProcess& core, std::chrono::milliseconds limit);
// Waits until the process holds `fds` descriptors again; the count it has.
int SettleFds(const CoreProcess& core, int fds);
// A connection to `port` (a failure to connect fails the test); the second
// one also set up, acknowledging SETTINGS and PINGs on its own.
std::unique_ptr<H2Client> Connect(uint16_t port);
std::unique_ptr<H2Client> ConnectAndSetUp(uint16_t port);

// HEADERS and DATA (END_STREAM) of one whole call.
std::string CheckCall(H2Client& client, uint32_t stream, std::string_view version,
                      std::string_view sdk_version);
// True for a complete answer: END_STREAM with grpc-status 0, no reset.
bool AnsweredOk(const CallResult& r);
// One call on a set-up connection, read to its end.
bool CallOk(H2Client& client, uint32_t stream, std::chrono::milliseconds timeout);
// Reads frames until `want` streams have ended or nothing comes for `quiet`;
// returns how many ended with grpc-status 0 (*others gets the rest).
std::size_t ReadAnswers(H2Client& client, std::size_t want, std::chrono::milliseconds quiet,
                        std::size_t* others);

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

}  // namespace kelm::test::faults
