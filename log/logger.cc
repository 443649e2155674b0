#include "log/logger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/write_all.h"

namespace kelm::log {
namespace {

// Entries above this size get a buffer of their own, so that one huge message
// does not pin its memory in a thread's reusable buffer.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// A Unix stream socket (journald's stream, a supervisor's socketpair) queues
// each piece of a write as one buffer under the receiver's lock, and a piece
// is at least min(half the send buffer less 64 bytes, about 36 KiB) long, so
// an entry that fits in one piece arrives whole. Other sockets may split a
// write anywhere while they wait for room, so they get our lock.
std::size_t UnixStreamWholeWriteLimit(int fd) {
  int domain = 0, type = 0, sndbuf = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return 0;
  len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  len = sizeof sndbuf;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) return 0;
  const long piece = sndbuf / 2 - 128;  // with room to spare under the kernel's 64
  return piece <= 0 ? 0 : std::min<std::size_t>(PIPE_BUF, static_cast<std::size_t>(piece));
}

}  // namespace

void AppendDateTime(std::string* out, std::chrono::system_clock::time_point t) {
  // Two entries per RPC come here; localtime_r (which takes a lock and may
  // consult the zone file) runs only when the second changes.
  thread_local std::time_t cached_second = std::numeric_limits<std::time_t>::min();
  thread_local char cached[32];
  thread_local int cached_len = 0;

  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t second = std::chrono::system_clock::to_time_t(seconds);
  if (second != cached_second || cached_len == 0) {
    std::tm tm{};
    localtime_r(&second, &tm);
    const int n =
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = n > 0 && n < static_cast<int>(sizeof cached) ? n : 0;
    cached_second = second;
  }
  out->append(cached, static_cast<std::size_t>(cached_len));
}

void WriteStderr(std::string_view entry) { WriteAll(STDERR_FILENO, entry); }

std::size_t WholeWriteLimit(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return std::numeric_limits<std::size_t>::max();
  if (S_ISFIFO(st.st_mode)) return PIPE_BUF;
  if (S_ISSOCK(st.st_mode)) return UnixStreamWholeWriteLimit(fd);
  struct stat null {};
  if (S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
      st.st_rdev == null.st_rdev) {
    return std::numeric_limits<std::size_t>::max();
  }
  return 0;
}

Logger::Logger()
    : Logger(
          &WriteStderr, [] { return std::chrono::system_clock::now(); },
          WholeWriteLimit(STDERR_FILENO)) {}

Logger::Logger(Sink sink, Clock clock, std::size_t whole_write_limit)
    : sink_(std::move(sink)), clock_(std::move(clock)), whole_write_limit_(whole_write_limit) {}

void Logger::Print(std::string_view message) {
  PrintBuilt([message](std::string* out) { out->append(message); });
}

void Logger::PrintBuilt(const std::function<void(std::string*)>& write) {
  thread_local std::string buffer;
  buffer.clear();
  AppendDateTime(&buffer, clock_());
  const std::size_t start = buffer.size();
  write(&buffer);
  if (buffer.size() == start || buffer.back() != '\n') buffer.push_back('\n');
  if (buffer.size() <= whole_write_limit_) {
    std::shared_lock lock(mu_);
    sink_(buffer);
  } else {
    std::lock_guard lock(mu_);
    sink_(buffer);
  }
  if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  // _Exit, not exit: other threads may still be serving, and running static
  // destructors under them would be a race. Nothing is buffered in-process.
  std::_Exit(1);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed, like the stderr lock
  return *logger;
}

void Print(std::string_view message) { Default().Print(message); }

void PrintBuilt(const std::function<void(std::string*)>& write) { Default().PrintBuilt(write); }

void Fatal(std::string_view message) { Default().Fatal(message); }

}  // namespace kelm::log
