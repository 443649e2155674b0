/*
 * Runs a well-behaved client on a thread of its own beside an attack, and holds the helpers with
 * which tests read a connection to its end and take figures from the system. A Monitor starts
 * calling as soon as it is built; its loop sends a Check, judges the answer and files the result
 * in a report guarded by a mutex. Stop raises a flag, joins the thread and hands back a copy of
 * that report. The process figures come from /proc, so they need the process to exist still.
 */
#include "test/hostile/harness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "rpc/server_memory.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// --- Monitor ---

Monitor::Monitor(uint16_t port, bool connection_per_call)
    : thread_([this, port, connection_per_call] {
        // The thread starts while members are still being initialized, so it may use only those
        // declared before thread_. stopped_ comes after it and is left to Stop.
        if (connection_per_call) {
          RunConnectionPerCall(port);
        } else {
          Run(port);
        }
      }) {}

// Joins the thread if the test returned early, as a failed ASSERT does; destroying a joinable
// std::thread would terminate the process.
Monitor::~Monitor() { Stop(); }

MonitorReport Monitor::Stop() {
  // A second Stop skips the join and returns the same report. stopped_ is a plain bool, so Stop
  // must not be called from two threads at once.
  if (!stopped_) {
    stopped_ = true;
    stop_ = true;
    // Joined before mu_ is taken, because the thread may need mu_ to finish its last call. The
    // flag is looked at between calls, so this can last as long as one call's timeout.
    thread_.join();
  }
  std::lock_guard lock(mu_);
  return report_;
}

void Monitor::Fail(std::string why) {
  std::lock_guard lock(mu_);
  // Every failure is counted, but only the first one's text is kept.
  if (report_.failures++ == 0) report_.first_failure = std::move(why);
}

void Monitor::Record(std::chrono::microseconds took) {
  {
    std::lock_guard lock(mu_);
    ++report_.calls;
    report_.worst = std::max(report_.worst, took);
  }
  // Kept apart from the report so that calls() can be polled without the lock.
  ++calls_;
}

void Monitor::Run(uint16_t port) {
  H2Client client;
  client.set_auto_ack_settings(true);
  client.set_auto_ack_pings(true);
  if (!client.Connect(port) || !client.Handshake()) return Fail("no connection");
  // Our receive window never limits the answers.
  if (!client.Send(WindowUpdateFrame(0, 0x7fffffff - 65535))) return Fail("send failed");
  const std::string message = CheckMessage("monitor");
  for (uint32_t stream = 1; !stop_; stream += 2) {
    const auto start = Clock::now();
    if (!client.Send(client.HeadersFrame(stream, CheckHead("monitor"), false) +
                     DataFrame(stream, message, true))) {
      return Fail("send failed");
    }
    const CallResult r = client.ReadStream(stream, 5000ms * kSlowdown);
    // Taken before the checks and the pause, so neither counts towards the worst time.
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (FindField(r.trailers, "grpc-status") != "0" || r.data.size() != 11) {
      Fail("stream " + std::to_string(stream) + (r.timed_out ? ": timed out" : ": not OK"));
      // A wrong answer on a live connection is not the end: the call is still recorded and the
      // next one follows. Without the connection, or after a timeout, the thread gives up.
      if (r.closed || r.timed_out) return;
    }
    Record(took);
    std::this_thread::sleep_for(2ms);
  }
}

void Monitor::RunConnectionPerCall(uint16_t port) {
  const std::string message = CheckMessage("monitor");
  for (int call = 0; !stop_; ++call) {
    // The clock starts before the connect, so set-up counts as part of the call.
    const auto start = Clock::now();
    H2Client client;
    client.set_auto_ack_settings(true);
    client.set_auto_ack_pings(true);
    if (!client.Connect(port) || !client.Handshake(5000ms * kSlowdown)) {
      return Fail("call " + std::to_string(call) + ": no connection");
    }
    if (!client.Send(client.HeadersFrame(1, CheckHead("monitor"), false) +
                     DataFrame(1, message, true))) {
      return Fail("call " + std::to_string(call) + ": send failed");
    }
    const CallResult r = client.ReadStream(1, 5000ms * kSlowdown);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (FindField(r.trailers, "grpc-status") != "0" || r.data.size() != 11) {
      Fail("call " + std::to_string(call) + (r.timed_out ? ": timed out" : ": not OK"));
      // Unlike in Run, a closed connection does not end the loop, since the next call opens its
      // own.
      if (r.timed_out) return;
    }
    Record(took);
    std::this_thread::sleep_for(2ms);
  }
}

// --- Helpers ---

Drained Drain(H2Client& client, std::chrono::milliseconds timeout) {
  Drained d;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast rounds down, so the last fraction of a millisecond would become a wait of 0.
    auto f = client.ReadFrame(std::max(left, 1ms));
    if (f) {
      d.frames.push_back(std::move(*f));
    } else if (client.closed()) {
      d.closed = true;
      break;
    }
  }
  return d;
}

// Returns the first GOAWAY, or null. The pointer is into the caller's vector and lasts only while
// that is unchanged.
const Frame* FindGoaway(const std::vector<Frame>& frames) {
  auto it =
      std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kGoaway; });
  return it == frames.end() ? nullptr : &*it;
}

std::size_t DefaultMemoryBudget(pid_t pid) {
  return rpc::ServerMemoryBudgetFor(
      rpc::CgroupMemoryLimit("/proc/" + std::to_string(pid) + "/cgroup"));
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it start with the state.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Skips the 11 fields from the state (field 3) to field 13, which leaves utime and stime, fields
  // 14 and 15, next.
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return -1;
  // Both are in clock ticks: at 100 a second, 150 + 50 ticks give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t RaiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back, so a refused raise returns the limit still in force. Child processes inherit the
    // limit, so raise it before starting a server that needs it.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

}  // namespace kelm::test
