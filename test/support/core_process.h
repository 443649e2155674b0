// The `core` binary (or a server that logs the same start-up line) as a child
// of a test: started and past its start-up line, with the port it took; what
// it wrote on standard error; what /proc says about it; ended by its own PID.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "test/support/process.h"

namespace kelm::test {

class CoreProcess {
 public:
  static constexpr std::chrono::milliseconds kStartTimeout{10000};
  static constexpr std::chrono::milliseconds kEndTimeout{10000};

  // Starts `path` with `args` (the program name is added) and `env` entries
  // added to the inherited environment, its stderr captured, and waits for
  // the start-up line. The destructor kills and reaps it if still running.
  Status Start(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  // As Start, but its stderr is a pipe (of `pipe_bytes`, unless 0) that the
  // test reads itself from stderr_pipe(), the start-up line read off it.
  Status StartWithStderrPipe(const std::string& path, const std::vector<std::string>& args,
                             int pipe_bytes = 0);

  pid_t pid() const { return child_.pid(); }
  uint16_t port() const { return port_; }
  // The start-up line, its line feed included.
  const std::string& startup_line() const { return startup_line_; }

  // Captured stderr so far (nothing with a pipe).
  std::string Stderr() { return child_.Stderr(); }
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = kStartTimeout) {
    return child_.WaitForStderr(text, timeout);
  }
  // Occurrences of `text` in stderr.
  std::size_t CountStderr(std::string_view text);
  // Lines on stderr that are neither the start-up line nor the two lines
  // Check logs per call (at most 10): at the default threshold there must be none.
  std::vector<std::string> UnexpectedStderr();

  // The read end of the stderr pipe; -1 once closed or without one.
  int stderr_pipe() const { return stderr_pipe_.get(); }
  void CloseStderrPipe() { stderr_pipe_.reset(); }

  // Alive and not a zombie.
  bool Running();
  // VmRSS and VmHWM from /proc/PID/status, in bytes; 0 if unreadable.
  std::size_t Rss() const { return StatusBytes("VmRSS:"); }
  std::size_t PeakRss() const { return StatusBytes("VmHWM:"); }
  // Entries of /proc/PID/fd; -1 if unreadable.
  int OpenFds() const;

  // Sends `sig` and waits for the end (SIGKILL after `timeout`).
  ProcessResult End(int sig = SIGKILL, std::chrono::milliseconds timeout = kEndTimeout);
  // Waits up to `timeout` for it to end on its own; nullopt while it runs.
  std::optional<ProcessResult> WaitExit(std::chrono::milliseconds timeout) {
    return child_.WaitExit(timeout);
  }

 private:
  Status TakeStartupLine(const std::string& text);
  std::size_t StatusBytes(std::string_view key) const;

  ChildProcess child_;
  Fd stderr_pipe_;
  uint16_t port_ = 0;
  std::string startup_line_;
};

}  // namespace kelm::test
