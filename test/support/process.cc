/*
 * Starts a program with posix_spawn and gathers what it writes until it ends. ChildProcess::Start
 * makes the pipes and an eventfd, hands the write ends to Spawn and the read ends to a reader
 * thread, which appends to out_ and err_ under mu_ and wakes waiters through cv_. Waiting reaps
 * the child first, then joins the reader, and only then copies the output. The reader never
 * touches pid_, reaped_ or wait_status_, so these have no lock, and calls that use them must not
 * overlap.
 */
#include "test/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace kelm::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '=': PATH=/bin yields PATH=, which an extra PATH=/x matches and PATHS=/x
    // does not.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unmodified. The
// closing null ends the array for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

StatusOr<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                      SpawnOutput output, const std::vector<std::string>& env) {
  // File actions run in the child in the order they are added, so closing everything from 3 up
  // comes last, once dup2 has used its sources.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::pair<int, int> outputs[] = {{output.out, STDOUT_FILENO}, {output.err, STDERR_FILENO}};
  for (const auto& [from, to] : outputs) {
    if (from == SpawnOutput::kDevNull) {
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
    } else if (from == SpawnOutput::kClosed) {
      posix_spawn_file_actions_addclose(&actions, to);
    } else {
      // The copy made by dup2 has close-on-exec off, so a pipe end opened with O_CLOEXEC survives
      // the exec as descriptor 1 or 2.
      posix_spawn_file_actions_adddup2(&actions, from, to);
    }
  }
  // Descriptors of the test process without O_CLOEXEC (sockets, say) must
  // not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  // Not sigfillset: glibc would then ignore its own internal signals (32,
  // 33) in the child, and that disposition survives exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < SIGRTMIN)) continue;
    sigaddset(&all, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags both signal sets would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergeEnv(env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(envs);
  pid_t pid = -1;
  // Errors come back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return InternalError(ErrnoText(("spawn " + path).c_str(), rc));
  return pid;
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  ChildProcess child;
  if (Status s = child.Start(path, argv, env); !s.ok()) {
    ProcessResult r;
    r.err = s.message();
    return r;
  }
  return child.Wait(timeout);
}

// The child is killed and reaped before StopReader so that its pipes can reach end of file.
// wake_fd_ is closed last, because the reader polls it until joined.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  StopReader();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status ChildProcess::Start(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int stderr_fd) {
  if (pid_ != -1) return InternalError("child already started");
  // O_CLOEXEC everywhere, so that children spawned by other threads never
  // inherit our pipe ends and keep them open.
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return InternalError(ErrnoText("pipe2", errno));
  if (stderr_fd == kCaptureStderr && ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]), ::close(out[1]);
    return InternalError(ErrnoText("pipe2", e));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);

  SpawnOutput output;
  output.out = out[1];
  output.err = stderr_fd == kCaptureStderr ? err[1] : stderr_fd;
  // Our write ends are closed whether or not the spawn worked: while one stayed open, the reader
  // would never see end of file.
  StatusOr<pid_t> pid = Spawn(path, argv, output, env);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return pid.status();
  }
  pid_ = *pid;
  err_closed_ = err[0] < 0;  // nothing to wait for on a stderr we do not read
  // From here the reader owns both read ends and closes them. It starts after wake_fd_ and
  // err_closed_ are set, so it sees them without a lock.
  reader_ = std::thread(&ChildProcess::ReadLoop, this, out[0], err[0]);
  return Status::Ok();
}

void ChildProcess::ReadLoop(int out_fd, int err_fd) {
  // poll skips negative descriptors, so an uncaptured stderr or a pipe already closed just drops
  // out, and the loop ends once both are -1.
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  char buf[1 << 16];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup also sets revents; read then returns the bytes still in the pipe before it
      // reports end of file with 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        if (i == 1) err_closed_ = true;
      }
      cv_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  // A wake-up or a failed poll also leads here, so err_closed_ is set to release a WaitForStderr
  // that would otherwise sit out its timeout.
  std::lock_guard<std::mutex> lock(mu_);
  reader_done_ = true;
  err_closed_ = true;
  cv_.notify_all();
}

void ChildProcess::StopReader() {
  // Reaped and the destructor both call this; the second call finds the thread already joined.
  if (!reader_.joinable()) return;
  {
    // The child is gone, so EOF follows its last bytes; only a grandchild
    // that kept the pipes open makes us stop waiting for it.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return reader_done_; });
  }
  // An eventfd takes an 8-byte count. If the reader has already finished, the write has no effect
  // on it.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  reader_.join();
}

bool ChildProcess::WaitForStderr(std::string_view substring, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout,
               [&] { return err_.find(substring) != std::string::npos || err_closed_; });
  // The text is searched again because the wait also ends on timeout or a closed stderr, and the
  // last bytes may have arrived just before either.
  return err_.find(substring) != std::string::npos;
}

std::string ChildProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string ChildProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

void ChildProcess::Signal(int sig) {
  // An unreaped child keeps its PID, so this cannot hit another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    ProcessResult result;
    result.err = "child not started";
    return result;
  }
  // The child may still end between the last check and the kill. It is then an unreaped zombie, so
  // SIGKILL changes nothing and waitpid reports its real status.
  if (std::optional<ProcessResult> ended = WaitExit(timeout)) return *std::move(ended);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  Reaped(status);
  return Result();
}

std::optional<ProcessResult> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Once reaped, the PID may belong to another process, so later calls skip waitpid and return the
  // stored status again.
  if (!reaped_) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      // The deadline is checked after waitpid, so even a zero timeout notices a child that has
      // already ended.
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Reaped(status);
  }
  return Result();
}

void ChildProcess::Reaped(int status) {
  reaped_ = true;
  wait_status_ = status;
  StopReader();
}

// Runs after StopReader, when the output no longer grows. An exit with 3 gives exit_code 3 and
// term_signal 0; death by SIGTERM gives -1 and 15.
ProcessResult ChildProcess::Result() {
  ProcessResult result;
  if (WIFEXITED(wait_status_)) result.exit_code = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) result.term_signal = WTERMSIG(wait_status_);
  std::lock_guard<std::mutex> lock(mu_);
  result.out = out_;
  result.err = err_;
  return result;
}

}  // namespace kelm::test
