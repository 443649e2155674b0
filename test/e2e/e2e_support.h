// What the tests of the real binary share: the start-up line checked to the
// letter and sockets on the wildcard address like the server's own (the
// bytes a connection sees first are h2_frames.h's kServerSettings).
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "test/support/core_process.h"
#include "test/support/h2_frames.h"
#include "test/support/process.h"

namespace kelm::test {

inline constexpr std::chrono::milliseconds kStartTimeout = CoreProcess::kStartTimeout;
inline constexpr std::chrono::milliseconds kEndTimeout = CoreProcess::kEndTimeout;

// The head of every log line.
inline const std::string kDateTime = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Whether one IPv6 socket here also takes IPv4 clients; the listener's
// address shows the family it chose.
bool DualStack();
std::string ExpectedHost();

// A TCP socket bound on the wildcard address in the family the server uses,
// optionally listening. Port 0 picks a free one. With `reuse`, old
// connections on the port do not stand in the way, as for the server.
class WildcardSocket {
 public:
  WildcardSocket(uint16_t port, bool listening, bool reuse = false);

  bool ok() const { return fd_.valid(); }
  uint16_t port() const { return port_; }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// A port nobody listens on right now.
uint16_t FreePort();

// Starts the core binary with `args` (and `env` entries) and checks its
// start-up line: the first line on stderr, dated, naming the wildcard host
// of the family in use and a port.
::testing::AssertionResult StartCore(CoreProcess& core, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {});
// Ends it by `sig` and waits; it never writes to stdout.
ProcessResult EndCore(CoreProcess& core, int sig = SIGKILL);

// Raw bytes from the server until it ends the connection or `limit` passes.
struct Received {
  std::string bytes;
  bool ended = false;
};
Received ReadRaw(int fd, std::chrono::milliseconds limit);

}  // namespace kelm::test
