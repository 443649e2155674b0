// Running the real binary from tests: spawn with captured output, wait with a
// bound, signal and end by the child's own PID only. No shell is involved.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"

namespace kelm::test {

struct ProcessResult {
  int exit_code = -1;   // -1 unless the process exited normally
  int term_signal = 0;  // the signal that ended it, 0 if none
  std::string out, err;
};

// Where a spawned child's stdout or stderr goes: a descriptor of ours (dup'ed,
// left open here), /dev/null, or nowhere (closed).
struct SpawnOutput {
  static constexpr int kDevNull = -1;
  static constexpr int kClosed = -2;
  int out = kDevNull;
  int err = kDevNull;
};

// Starts path with argv (argv[0] included) as a shell would: stdin /dev/null,
// every signal at its default and none blocked (the test runner may ignore
// SIGPIPE), no descriptor of ours inherited beyond `output`. env entries
// ("NAME=value") are added to the inherited environment, replacing a variable
// of the same name. The child is the caller's to reap.
StatusOr<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                      SpawnOutput output, const std::vector<std::string>& env = {});

// Runs path with argv (argv[0] included) to its end and returns what it
// wrote. A process still running after timeout is killed with SIGKILL. If
// it cannot be started, exit_code stays -1 and err says why. env entries
// ("NAME=value") are added to the inherited environment, replacing a
// variable of the same name.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::string>& env = {});

// A long-running child such as a server. Its stdout and stderr are drained
// by a thread of its own from the start, so a chatty child never blocks on a
// full pipe; stdin is /dev/null. The destructor kills and reaps a child
// that is still running.
class ChildProcess {
 public:
  static constexpr int kCaptureStderr = -1;

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // With a `stderr_fd` (dup'ed, left open here) the child's stderr goes there
  // instead of being captured: Stderr() stays empty.
  Status Start(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>& env = {}, int stderr_fd = kCaptureStderr);

  pid_t pid() const { return pid_; }

  // True once substring occurs in what the child wrote to stderr; false if
  // it has not after timeout or the child closed stderr without it.
  bool WaitForStderr(std::string_view substring, std::chrono::milliseconds timeout);

  std::string Stderr();  // everything read so far
  std::string Stdout();

  // Sends sig to the child unless it has been reaped already.
  void Signal(int sig);

  // Waits for the child to end, killing it with SIGKILL after timeout, and
  // returns its status with all of its output.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  // Waits up to timeout for the child to end on its own: its status and
  // output once it has, nullopt while it still runs (it is left running).
  std::optional<ProcessResult> WaitExit(std::chrono::milliseconds timeout);

 private:
  void ReadLoop(int out_fd, int err_fd);
  void StopReader();
  void Reaped(int status);
  ProcessResult Result();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  int wake_fd_ = -1;  // eventfd that tells the reader to give up
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool err_closed_ = false;
  bool reader_done_ = false;
};

}  // namespace kelm::test
