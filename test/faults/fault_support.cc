#include "test/faults/fault_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "test/support/process.h"

namespace kelm::test::faults {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool VptrChecked() {
  return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; fields follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long ResidentKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + 6));
}

int OpenFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

HeaderFields CheckHead(std::string_view version) {
  HeaderFields f = {
      {":method", "POST"},         {":scheme", "http"}, {":path", "/core.Core/Check"},
      {":authority", "localhost"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
  if (!version.empty()) f.emplace_back("version", std::string(version));
  return f;
}

std::string CheckMessage(std::string_view sdk_version) {
  // HealthCheckRequest: field 1 (version), length-delimited; short values only.
  std::string body = "\x0a";
  body += static_cast<char>(sdk_version.size());
  body += sdk_version;
  return GrpcMessage(body);
}

std::string CheckCall(H2Client& client, uint32_t stream, std::string_view version,
                      std::string_view sdk_version) {
  return client.HeadersFrame(stream, CheckHead(version), false) +
         DataFrame(stream, CheckMessage(sdk_version), true);
}

bool AnsweredOk(const CallResult& r) {
  return r.ended && !r.rst && FindField(r.trailers, "grpc-status") == "0";
}

bool CallOk(H2Client& client, uint32_t stream, std::chrono::milliseconds timeout) {
  if (!client.Send(CheckCall(client, stream, "fault", "t"))) return false;
  return AnsweredOk(client.ReadStream(stream, timeout));
}

bool StuckPeer::Connect(uint16_t port) {
  return client_.Connect(port) && client_.Handshake() &&
         client_.Send(WindowUpdateFrame(0, 0x7fffffff - 65535));
}

bool StuckPeer::SendUntilStalled() {
  constexpr std::size_t kMaxCalls = 400000;
  while (calls_ < kMaxCalls) {
    if (unsent_.empty()) {
      for (int i = 0; i < 256; ++i, ++calls_, stream_ += 2) {
        unsent_ += CheckCall(client_, stream_, "", "never-reads");
      }
    }
    const ssize_t n =
        send(client_.fd(), unsent_.data(), unsent_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      unsent_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{client_.fd(), POLLOUT, 0};
    if (poll(&p, 1, 500) == 0) return true;
  }
  return false;
}

std::optional<uint16_t> StartupPort(std::string_view line) {
  static const std::regex kLine(R"(server listening at (\[::\]|0\.0\.0\.0):(\d{1,5}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, kLine)) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(m[2].str()));
}

SpawnedCore::~SpawnedCore() { Kill(); }

bool SpawnedCore::Start(const std::string& path, const std::vector<std::string>& args,
                        int stderr_fd) {
  std::vector<std::string> argv = {"./core"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOutput output;
  output.err = stderr_fd;
  StatusOr<pid_t> pid = Spawn(path, argv, output);
  pid_ = pid.ok() ? *pid : -1;
  return pid.ok();
}

std::optional<int> SpawnedCore::Reap(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if ((r < 0 && errno != EINTR) || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SpawnedCore::Kill() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);  // our own child, not yet reaped: the PID is still ours
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ReadUntil(int fd, std::string_view substring, std::chrono::milliseconds timeout,
               std::string* out) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (out->find(substring) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kelm::test::faults
