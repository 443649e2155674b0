// log: the program's line log on standard error.
//
// Each entry is "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line
// feed unless the message already ends with one. The entry is built whole in
// memory and handed to the sink in one call under the logger's lock, so lines
// of concurrent writers never mix; the default sink is a single write(2) to
// fd 2 with no buffering in the process. Formatting of the message itself is
// left to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "log/adaptive_mutex.h"

namespace kelm::log {

// Appends the local date and time of `t`, with its trailing space
// ("2025/01/31 13:45:07 "). Sub-second parts are cut off, not rounded.
void AppendDateTime(std::string* out, std::chrono::system_clock::time_point t);

// Writes `entry` to fd 2 in one write(2), continuing after a partial write and
// retrying on EINTR; every other error is ignored. It takes no lock: callers
// hold their logger's. One write keeps an entry whole against the other log
// sharing fd 2 (the kernel serializes writes to a file; a pipe takes up to
// PIPE_BUF bytes at once). SIGPIPE is left alone on purpose: a closed stderr
// pipe ends the process.
void WriteStderr(std::string_view entry);

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Logger();  // standard error and the system clock
  Logger(Sink sink, Clock clock);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view message);
  // Prints, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  Sink sink_;
  Clock clock_;
  AdaptiveMutex mu_;
};

// The process-wide logger on standard error.
Logger& Default();
void Print(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kelm::log
