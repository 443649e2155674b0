#include "test/support/core_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace kelm::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "server listening at ";

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads `fd` a byte at a time up to the end of the line that holds the
// start-up marker, so that nothing after it is taken from the test.
Status ReadStartupLine(int fd, std::chrono::milliseconds timeout, std::string* out) {
  const auto deadline = Clock::now() + timeout;
  while (out->find(kMarker) == std::string::npos || out->back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return UnknownError("no start-up line: \"" + *out + "\"");
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UnknownError("stderr closed before the start-up line: \"" + *out + "\"");
    out->push_back(c);
  }
  return Status::Ok();
}

}  // namespace

Status CoreProcess::Start(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  if (Status s = child_.Start(path, argv, env); !s.ok()) return s;
  if (!child_.WaitForStderr(kMarker, kStartTimeout)) {
    return UnknownError("no start-up line: \"" + child_.Stderr() + "\"");
  }
  // The logger writes a line in one write(2), so its end comes with it.
  return TakeStartupLine(child_.Stderr());
}

Status CoreProcess::StartWithStderrPipe(const std::string& path,
                                        const std::vector<std::string>& args, int pipe_bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return InternalError("pipe2 failed");
  stderr_pipe_.reset(fds[0]);
  const Fd write_end(fds[1]);
  if (pipe_bytes > 0 && ::fcntl(write_end.get(), F_SETPIPE_SZ, pipe_bytes) <= 0) {
    return InternalError("F_SETPIPE_SZ failed");
  }
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  if (Status s = child_.Start(path, argv, {}, write_end.get()); !s.ok()) return s;
  std::string text;
  if (Status s = ReadStartupLine(stderr_pipe_.get(), kStartTimeout, &text); !s.ok()) return s;
  return TakeStartupLine(text);
}

Status CoreProcess::TakeStartupLine(const std::string& text) {
  const std::size_t at = text.find(kMarker);
  if (at == std::string::npos) return UnknownError("no start-up line: \"" + text + "\"");
  const std::size_t end = text.find('\n', at);
  if (end == std::string::npos) return UnknownError("start-up line cut short: \"" + text + "\"");
  const std::size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
  startup_line_ = text.substr(begin, end + 1 - begin);
  // "... server listening at [::]:PORT\n"
  const std::string_view address =
      std::string_view(startup_line_).substr(at - begin + kMarker.size());
  const std::size_t colon = address.rfind(':');
  const char* last = address.data() + address.size() - 1;  // the line feed
  const auto [ptr, ec] = std::from_chars(
      colon == std::string_view::npos ? last : address.data() + colon + 1, last, port_);
  if (colon == std::string_view::npos || ec != std::errc() || ptr != last) {
    return UnknownError("no port in the start-up line: \"" + startup_line_ + "\"");
  }
  return Status::Ok();
}

std::size_t CoreProcess::CountStderr(std::string_view text) {
  const std::string err = child_.Stderr();
  std::size_t n = 0;
  for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

std::vector<std::string> CoreProcess::UnexpectedStderr() {
  // "YYYY/MM/DD HH:MM:SS " then the message.
  constexpr std::size_t kStamp = 20;
  constexpr std::string_view kAllowed[] = {kMarker, "metadata: [", "SDK Version: "};
  std::vector<std::string> out;
  std::istringstream in(child_.Stderr());
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view msg =
        line.size() >= kStamp ? std::string_view(line).substr(kStamp) : std::string_view();
    const bool ok = std::any_of(std::begin(kAllowed), std::end(kAllowed),
                                [&](std::string_view p) { return msg.rfind(p, 0) == 0; });
    if (!ok && out.size() < 10) out.push_back(line);
  }
  return out;
}

bool CoreProcess::Running() {
  // kill(2) is safe on our own unreaped child; a zombie has no memory.
  return pid() > 0 && ::kill(pid(), 0) == 0 && Rss() != 0;
}

std::size_t CoreProcess::StatusBytes(std::string_view key) const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

int CoreProcess::OpenFds() const {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

ProcessResult CoreProcess::End(int sig, std::chrono::milliseconds timeout) {
  child_.Signal(sig);
  return child_.Wait(timeout);
}

}  // namespace kelm::test
