/*
 * These helpers let the fault tests watch a server process from outside and load it over raw
 * HTTP/2 connections. One group samples /proc, the log size and the descriptor count, then polls
 * or sleeps until the figure settles. The other builds calls as frame bytes, sends them and judges
 * the answers by their final HEADERS. StartIdle ties the two together by making real calls before
 * a test takes its baseline. StuckPeer keeps its unsent bytes between steps, so a test can later
 * finish the same byte stream.
 */
#include "test/faults/fault_support.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelm::test::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads to end of file instead of asking for a size, which /proc files report as 0. A file that
// can't be opened gives an empty string, which CpuTicks turns into -1.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
  // The first token after the parenthesis is field 3 of the stat line, so counting starts there;
  // utime is field 14 and stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

double CpuSecondsWhileWaiting(pid_t pid) {
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(kIdleWindow);
  // Ticks become seconds through the system's tick rate: at 100 per second, 20 ticks are 0.2 s.
  const double seconds =
      static_cast<double>(CpuTicks(pid) - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  ::testing::Test::RecordProperty("idle_cpu_ms", std::to_string(static_cast<int>(seconds * 1e3)));
  return seconds;
}

bool CheckResidentMemory() {
  if (kSanitized) std::printf("[ note     ] resident-memory bound not checked under a sanitizer\n");
  return !kSanitized;
}

::testing::AssertionResult StartIdle(CoreProcess& core, const std::string& path) {
  if (Status s = core.Start(path, {"-port", "0"}); !s.ok()) {
    return ::testing::AssertionFailure() << s.message();
  }
  // The event loops (one per core) are made after that line, their
  // descriptors before the first accept; one served connection each, closed
  // again, also leaves each loop its buffers: the process's idle set.
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    H2Client c;
    if (!c.Connect(core.port()) || !c.Handshake() || !CallOk(c, 1, kCallTimeout)) {
      return ::testing::AssertionFailure() << "first calls failed";
    }
  }
  std::this_thread::sleep_for(200ms);
  return ::testing::AssertionSuccess();
}

bool WaitForQuietLog(CoreProcess& core, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t size = core.Stderr().size();
  while (Clock::now() < deadline) {
    // Sleeping before comparing means true takes at least one full second of silence. The limit is
    // tested only between sleeps, so the wait can overrun it by about a second.
    std::this_thread::sleep_for(1s);
    const std::size_t now = core.Stderr().size();
    if (now == size) return true;
    size = now;
  }
  return false;
}

// Returns the last count even when the 5 s run out, so the caller must compare it with the wanted
// one.
int SettleFds(const CoreProcess& core, int fds) {
  const auto deadline = Clock::now() + 5s;
  int now = core.OpenFds();
  while (now != fds && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = core.OpenFds();
  }
  return now;
}

std::unique_ptr<H2Client> Connect(uint16_t port) {
  auto c = std::make_unique<H2Client>();
  EXPECT_TRUE(c->Connect(port));
  return c;
}

std::unique_ptr<H2Client> ConnectAndSetUp(uint16_t port) {
  auto c = Connect(port);
  EXPECT_TRUE(c->Handshake());
  c->set_auto_ack_settings(true);
  c->set_auto_ack_pings(true);
  return c;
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

std::size_t ReadAnswers(H2Client& client, std::size_t want, std::chrono::milliseconds quiet,
                        std::size_t* others) {
  std::size_t ok = 0;
  // *others is added to, not reset, and counts towards `want`, so the caller sets it to 0 first.
  // With `want` 3, two good answers and one reset return 2 and leave 1 there. `quiet` limits each
  // read, not the whole loop.
  while (ok + *others < want) {
    const auto f = client.ReadFrame(quiet);
    if (!f) break;
    if (f->type == kRstStream) ++*others;
    // HEADERS without END_STREAM open an answer and are not counted.
    if (f->type == kHeaders && f->end_stream()) {
      ++(FindField(f->fields, "grpc-status") == "0" ? ok : *others);
    }
  }
  return ok;
}

bool StuckPeer::Connect(uint16_t port) {
  if (!client_.Connect(port)) return false;
  // Small socket buffers on our side, so that the server's answers back up
  // and it stops reading after little: filling megabytes of loopback buffers
  // can outlast a short keepalive under a sanitizer, which then ends the
  // connection before it ever stalls.
  const int bytes = 64 * 1024;
  setsockopt(client_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(client_.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  // The connection window starts at 65535, so this increment lifts it to exactly 2^31-1, the most
  // HTTP/2 permits.
  return client_.Handshake() && client_.Send(WindowUpdateFrame(0, 0x7fffffff - 65535));
}

bool StuckPeer::SendUntilStalled() {
  constexpr std::size_t kMaxCalls = 400000;
  while (calls_ < kMaxCalls) {
    if (unsent_.empty()) {
      // Client streams take odd ids, hence the step of 2. The cap is tested between batches, so
      // calls_ can end at 400128, which is 1563 batches of 256.
      for (int i = 0; i < 256; ++i, ++calls_, stream_ += 2) {
        unsent_ += CheckCall(client_, stream_, "", "never-reads");
      }
    }
    const ssize_t n =
        send(client_.fd(), unsent_.data(), unsent_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // A send may stop in mid-frame; the remainder stays at the front, so the next bytes continue
      // that frame.
      unsent_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{client_.fd(), POLLOUT, 0};
    // Only a timeout counts as a stall. Room or a socket error wakes poll early, and the next send
    // then makes progress or reports the error.
    if (poll(&p, 1, 500) == 0) return true;
  }
  return false;
}

}  // namespace kelm::test::faults
