// log: the program's line log on standard error.
//
// Each entry is "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line
// feed unless the message already ends with one. The entry is built whole in
// memory and handed to the sink in one call under the logger's lock, so lines
// of concurrent writers never mix; the default sink is a single write(2) to
// fd 2 with no buffering in the process. The lock is taken shared for entries
// the kernel writes whole by itself (see WholeWriteLimit), so that event loops
// logging at once do not queue behind each other's system calls, and
// exclusively for the rest. Formatting of the message itself is left to the
// caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "log/entry_lock.h"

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

// The longest entry that one write(2) to `fd` puts down whole while other
// threads write to it too, with no lock of ours: any length for a regular file
// (the kernel holds the file's locks for the whole write) and for /dev/null,
// PIPE_BUF for a pipe and for a Unix stream socket with a send buffer of
// usual size (such as journald's), 0 for the rest (other sockets, a terminal),
// where nothing but our lock keeps entries apart. 0 when `fd` is not open.
std::size_t WholeWriteLimit(int fd);

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Logger();  // standard error and the system clock
  // Entries of up to `whole_write_limit` bytes reach `sink` under the lock
  // taken shared, so several at once; longer ones one at a time.
  Logger(Sink sink, Clock clock, std::size_t whole_write_limit = 0);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view message);
  // Prints what `write` appends to the entry: a message made of parts needs
  // no string of its own.
  void PrintBuilt(const std::function<void(std::string*)>& write);
  // Prints, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  Sink sink_;
  Clock clock_;
  std::size_t whole_write_limit_;
  EntryLock mu_;
};

// The process-wide logger on standard error.
Logger& Default();
void Print(std::string_view message);
void PrintBuilt(const std::function<void(std::string*)>& write);
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kelm::log
