#include "test/hostile/harness.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kelm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string VarintBytes(std::size_t v) {
  std::string out;
  do {
    out.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}

}  // namespace

HeaderFields CheckHead(std::string version) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", "/core.Core/Check"},
          {":authority", "localhost"},
          {"te", "trailers"},
          {"content-type", "application/grpc"},
          {"version", std::move(version)}};
}

std::string CheckMessage(std::string_view version) {
  std::string body = "\x0A" + VarintBytes(version.size());
  body.append(version);
  return GrpcMessage(body);
}

std::string PaddedCheckMessage(std::size_t body_bytes) {
  // Field 2, length-delimited: tag, length, bytes; the length's own size
  // depends on the length, so settle it first.
  std::size_t value = body_bytes - 2;
  while (1 + VarintBytes(value).size() + value > body_bytes) --value;
  std::string body = "\x12" + VarintBytes(value);
  body.resize(body_bytes, 'p');
  return GrpcMessage(body);
}

// --- ServerProcess ---

ServerProcess::~ServerProcess() {
  if (child_.pid() > 0) {
    child_.Signal(SIGKILL);
    child_.Wait(5s);
  }
}

Status ServerProcess::Start(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  if (Status s = child_.Start(path, argv); !s.ok()) return s;
  const std::string_view marker = "server listening at ";
  if (!child_.WaitForStderr(marker, 10s))
    return UnknownError("no start-up line: " + child_.Stderr());
  const std::string err = child_.Stderr();
  const auto line_end = err.find('\n', err.find(marker));
  const auto colon = err.rfind(':', line_end);
  port_ = static_cast<uint16_t>(std::stoi(err.substr(colon + 1, line_end - colon - 1)));
  return Status::Ok();
}

bool ServerProcess::Running() {
  return child_.pid() > 0 && ::kill(child_.pid(), 0) == 0 &&
         StatusBytes("VmRSS:") != 0;  // a zombie has no memory
}

std::size_t ServerProcess::StatusBytes(std::string_view key) const {
  std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

std::vector<std::string> ServerProcess::UnexpectedStderr() {
  // "YYYY/MM/DD HH:MM:SS " then the message.
  constexpr std::size_t kStamp = 20;
  constexpr std::string_view kAllowed[] = {"server listening at ", "metadata: [", "SDK Version: "};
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

std::size_t ServerProcess::CountStderr(std::string_view text) {
  const std::string err = child_.Stderr();
  std::size_t n = 0;
  for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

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
