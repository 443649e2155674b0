#include "test/hostile/harness.h"

#include <sys/resource.h>

#include <algorithm>
#include <string_view>

namespace kelm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// --- Monitor ---

Monitor::Monitor(uint16_t port) : thread_([this, port] { Run(port); }) {}

Monitor::~Monitor() { Stop(); }

MonitorReport Monitor::Stop() {
  if (!stopped_) {
    stopped_ = true;
    stop_ = true;
    thread_.join();
  }
  std::lock_guard lock(mu_);
  return report_;
}

void Monitor::Run(uint16_t port) {
  auto fail = [this](std::string why) {
    std::lock_guard lock(mu_);
    if (report_.failures++ == 0) report_.first_failure = std::move(why);
  };
  H2Client client;
  client.set_auto_ack_settings(true);
  client.set_auto_ack_pings(true);
  if (!client.Connect(port) || !client.Handshake()) return fail("no connection");
  // Our receive window never limits the answers.
  if (!client.Send(WindowUpdateFrame(0, 0x7fffffff - 65535))) return fail("send failed");
  const std::string message = CheckMessage("monitor");
  for (uint32_t stream = 1; !stop_; stream += 2) {
    const auto start = Clock::now();
    if (!client.Send(client.HeadersFrame(stream, CheckHead("monitor"), false) +
                     DataFrame(stream, message, true))) {
      return fail("send failed");
    }
    const CallResult r = client.ReadStream(stream, 5000ms * kSlowdown);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (FindField(r.trailers, "grpc-status") != "0" || r.data.size() != 11) {
      fail("stream " + std::to_string(stream) + (r.timed_out ? ": timed out" : ": not OK"));
      if (r.closed || r.timed_out) return;
    }
    {
      std::lock_guard lock(mu_);
      ++report_.calls;
      report_.worst = std::max(report_.worst, took);
    }
    ++calls_;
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

const Frame* FindGoaway(const std::vector<Frame>& frames) {
  auto it =
      std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kGoaway; });
  return it == frames.end() ? nullptr : &*it;
}

std::size_t RaiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

}  // namespace kelm::test
