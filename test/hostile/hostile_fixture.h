// The fixture of the hostile-client tests and what several of them use to
// build and read attacks: hand-made HPACK, many streams' outcomes at once,
// and flow control kept as an obedient sender keeps it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/hostile/harness.h"
#include "test/support/h2_client.h"

namespace kelm::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
inline constexpr auto kWait = 5000ms * kSlowdown;
// Sanitized builds run each attack at a fifth of its size.
inline constexpr uint32_t kScale = kSanitized ? 5 : 1;
// What the allocator adds to what the server accounts, at most: each event
// loop keeps some of the memory it freed, and the figures are batched.
inline constexpr std::size_t kSlack = 64 * kMiB;

// Abusive clients against the server as a separate process. Every test runs
// its attack while a well-behaved client keeps calling Check on another
// connection, and then holds the server to the same outcome: still running,
// every monitor call OK and quick, resident memory bounded, nothing on
// standard error but the start-up line and Check's own lines. What the
// attacker's connection gets (GOAWAY, RST_STREAM, close) is checked on the
// attacker's side.
class HostileTest : public ::testing::Test {
 protected:
  void StartCore() { Start(CORE_BINARY, {"-port", "0"}); }
  void StartWithOptions(const std::vector<std::string>& args) { Start(OPTIONS_SERVER, args); }
  // The server as users run it: `core`, default options, one event loop per
  // CPU; budget_ is the memory budget it took. Sanitized builds shrink the
  // budget with the attacks (kScale), so that an attack still passes it.
  void StartDefaults() {
    if (kSanitized) {
      budget_ = DefaultMemoryBudget(getpid()) / kScale;
      StartWithOptions({"server_memory_budget_bytes=" + std::to_string(budget_)});
    } else {
      StartCore();
      budget_ = DefaultMemoryBudget(server_.pid());
    }
  }

  void Start(const std::string& path, const std::vector<std::string>& args) {
    const Status s = server_.Start(path, args);
    ASSERT_TRUE(s.ok()) << s.message();
    monitor_ = std::make_unique<Monitor>(server_.port(), monitor_connection_per_call_);
    const auto deadline = Clock::now() + kWait;
    while (monitor_->calls() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(monitor_->calls(), 5) << "the monitor is not being served";
    baseline_rss_ = server_.Rss();
  }

  void TearDown() override {
    if (!monitor_) return;
    const MonitorReport r = monitor_->Stop();
    const std::size_t peak = server_.PeakRss();
    const std::size_t growth = peak - std::min(peak, baseline_rss_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[ figures  ] %s: server RSS +%zu KiB (peak), monitor %d calls, worst %.1f ms\n",
                info->name(), growth / 1024, r.calls, r.worst.count() / 1000.0);
    EXPECT_TRUE(server_.Running()) << "the server died";
    EXPECT_EQ(r.failures, 0) << r.first_failure;
    EXPECT_GT(r.calls, 0);
    EXPECT_LT(r.worst, latency_bound_ * kSlowdown) << "a well-behaved client waited too long";
    if (!kSanitized) {
      EXPECT_LE(growth, memory_bound_) << "resident memory grew by " << growth / 1024 << " KiB";
    }
    const std::vector<std::string> unexpected = server_.UnexpectedStderr();
    EXPECT_TRUE(unexpected.empty()) << "standard error: " << unexpected.front();
  }

  // Once the attackers have gone: resident memory back within 32 MiB of
  // where it was before the attack, within `within`.
  void ExpectMemoryReturns(std::chrono::milliseconds within = 5000ms) {
    const auto deadline = Clock::now() + within;
    std::size_t rss = server_.Rss();
    while (rss > baseline_rss_ + 32 * kMiB && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      rss = server_.Rss();
    }
    std::printf("[ figures  ] RSS before %zu KiB, peak %zu KiB, after %zu KiB\n",
                baseline_rss_ / 1024, server_.PeakRss() / 1024, rss / 1024);
    if (!kSanitized) {
      EXPECT_LE(rss, baseline_rss_ + 32 * kMiB) << "memory not given back";
    }
  }

  // A connection with the preface and SETTINGS exchanged.
  std::unique_ptr<H2Client> Attacker() {
    auto c = std::make_unique<H2Client>();
    EXPECT_TRUE(c->Connect(server_.port()));
    EXPECT_TRUE(c->Handshake(kWait));
    c->set_send_timeout(2000ms * kSlowdown);
    return c;
  }

  // Calls that reached Check with this "version" value.
  std::size_t ChecksRun(const std::string& version) {
    return server_.CountStderr("metadata: [" + version + "]");
  }

  ServerProcess server_;
  std::unique_ptr<Monitor> monitor_;
  std::size_t baseline_rss_ = 0;
  std::chrono::milliseconds latency_bound_ = 100ms;
  std::size_t memory_bound_ = 64 * kMiB;
  // The server's memory budget, where the test knows it.
  std::size_t budget_ = 0;
  // Set before Start: the monitor opens a new connection for each call.
  bool monitor_connection_per_call_ = false;
};

// --- Hand-made HPACK, for blocks the client's encoder would not produce ---

inline std::string HpackInt(uint8_t first, int prefix_bits, std::size_t v) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// A literal field, not indexed, no Huffman coding: exactly the bytes given.
inline std::string LiteralField(std::string_view name, std::string_view value,
                                uint8_t kind = 0x00) {
  return HpackInt(kind, kind == 0x40 ? 6 : 4, 0) + HpackInt(0, 7, name.size()) + std::string(name) +
         HpackInt(0, 7, value.size()) + std::string(value);
}

inline std::string LiteralBlock(const HeaderFields& fields) {
  std::string out;
  for (const auto& [n, v] : fields) out += LiteralField(n, v);
  return out;
}

// Cuts a block into HEADERS and CONTINUATION frames of at most `max` bytes.
inline std::string SplitBlock(uint32_t stream, std::string_view block, bool end_stream,
                              std::size_t max = 16384) {
  std::string out =
      HeadersFrameFromBlock(stream, block.substr(0, max), end_stream, block.size() <= max);
  for (std::size_t at = max; at < block.size(); at += max) {
    out += ContinuationFrame(stream, block.substr(at, max), at + max >= block.size());
  }
  return out;
}

// --- Reading many streams at once ---

struct StreamOutcome {
  bool headers = false;  // a header block that did not end the stream
  std::optional<std::string> status;
  std::optional<uint32_t> rst;
};

struct Outcomes {
  std::map<uint32_t, StreamOutcome> streams;
  std::vector<Frame> connection;  // stream-0 frames
  bool closed = false;
  std::size_t ended = 0;
};

// Reads until `want` streams ended, the connection closed or `timeout`.
inline void ReadOutcomes(H2Client& c, Outcomes& out, std::size_t want,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out.ended < want && Clock::now() < deadline) {
    auto f = c.ReadFrame(200ms);
    if (!f) {
      if (c.closed()) {
        out.closed = true;
        return;
      }
      continue;
    }
    if (f->stream_id == 0) {
      out.connection.push_back(std::move(*f));
      continue;
    }
    StreamOutcome& s = out.streams[f->stream_id];
    if (f->type == kHeaders || f->type == kContinuation) {
      if (f->end_headers() && f->end_stream()) {
        s.status = FindField(f->fields, "grpc-status").value_or("none");
      } else if (f->end_headers()) {
        s.headers = true;
      }
    }
    if (f->type == kHeaders && f->end_stream() && !f->end_headers()) continue;
    if (f->type == kRstStream && !s.rst) {
      s.rst = f->ErrorCode();
      if (!s.status) ++out.ended;
    } else if (f->end_stream() && f->end_headers()) {
      ++out.ended;
    }
  }
}

// --- Flow control as an obedient sender keeps it ---

class FlowSender {
 public:
  explicit FlowSender(H2Client& c) : c_(c) {}

  void Open(uint32_t stream) { stream_window_[stream] = initial_; }
  int64_t Allowed(uint32_t stream) const {
    return std::min<int64_t>({16384, connection_, stream_window_.at(stream)});
  }
  bool Send(uint32_t stream, std::string_view bytes, bool end_stream) {
    connection_ -= static_cast<int64_t>(bytes.size());
    stream_window_[stream] -= static_cast<int64_t>(bytes.size());
    return c_.Send(DataFrame(stream, bytes, end_stream));
  }
  // Sends `message` on `stream` as fast as the windows allow, the last frame
  // ending the stream, then reads until the stream ends or kWait passes; what
  // the server sends on it goes into `o`. Fails when the windows stay shut
  // or the stream is reset before the whole message is out.
  void SendAndRead(uint32_t stream, std::string_view message, Outcomes& o) {
    for (std::size_t sent = 0; sent < message.size();) {
      const auto n = static_cast<std::size_t>(
          std::min<int64_t>(Allowed(stream), static_cast<int64_t>(message.size() - sent)));
      if (n == 0) {
        ASSERT_TRUE(Wait(kWait, &o)) << "no window after " << sent << " bytes";
        ASSERT_FALSE(o.streams[stream].rst.has_value()) << "reset after " << sent << " bytes";
        continue;
      }
      ASSERT_TRUE(Send(stream, message.substr(sent, n), sent + n == message.size()));
      sent += n;
    }
    const auto ended = [&] { return o.streams[stream].status || o.streams[stream].rst; };
    const auto deadline = Clock::now() + kWait;
    while (!ended() && Clock::now() < deadline) Wait(kWait, &o);
  }
  // Waits for the next frame and applies it; false when none came.
  bool Wait(std::chrono::milliseconds timeout, Outcomes* outcomes = nullptr) {
    auto f = c_.ReadFrame(timeout);
    if (!f) return false;
    if (f->type == kWindowUpdate && f->stream_id == 0) {
      connection_ += f->WindowIncrement();
    } else if (f->type == kWindowUpdate) {
      if (auto it = stream_window_.find(f->stream_id); it != stream_window_.end()) {
        it->second += f->WindowIncrement();
      }
    } else if (f->type == kSettings && !f->ack()) {
      for (const auto& [id, value] : f->Settings()) {
        if (id != kSettingsInitialWindowSize) continue;
        for (auto& [s, w] : stream_window_) w += int64_t{value} - initial_;
        initial_ = value;
      }
      c_.Send(SettingsFrame({}, true));
    } else if (f->type == kPing && !f->ack()) {
      c_.Send(PingFrame(f->PingData(), true));
    } else if (outcomes != nullptr && f->type == kGoaway) {
      outcomes->connection.push_back(std::move(*f));
    } else if (outcomes != nullptr && f->stream_id != 0) {
      StreamOutcome& s = outcomes->streams[f->stream_id];
      if (f->end_headers() && f->end_stream()) {
        s.status = FindField(f->fields, "grpc-status").value_or("none");
        ++outcomes->ended;
      } else if (f->type == kRstStream && !s.rst) {
        s.rst = f->ErrorCode();
        if (!s.status) ++outcomes->ended;
      }
    }
    return true;
  }

 private:
  H2Client& c_;
  int64_t connection_ = 65535;
  int64_t initial_ = 65535;
  std::map<uint32_t, int64_t> stream_window_;
};

// --- A well-behaved client with large calls ---

struct LargeCallReport {
  int served = 0;   // answered OK
  int refused = 0;  // reset with REFUSED_STREAM, which a client retries
  int failures = 0;
  std::string first_failure;
  std::chrono::microseconds worst{0};
};

// Calls Check one call after another on a connection of its own until
// stopped, each with a large message of `bytes` (sent as flow control
// allows) or a header list of about `bytes` (plain literals) and a small
// message. A refused call is counted and the next one follows.
class LargeCaller {
 public:
  enum class Kind { kMessage, kHeaderList };

  LargeCaller(uint16_t port, Kind kind, std::size_t bytes)
      : thread_([this, port, kind, bytes] { Run(port, kind, bytes); }) {}
  ~LargeCaller() { Stop(); }
  LargeCaller(const LargeCaller&) = delete;
  LargeCaller& operator=(const LargeCaller&) = delete;

  // The calls since the last Take, which starts the count over.
  LargeCallReport Take() {
    std::lock_guard lock(mu_);
    return std::exchange(report_, {});
  }
  LargeCallReport Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return Take();
  }

 private:
  void Fail(std::string why) {
    std::lock_guard lock(mu_);
    if (report_.failures++ == 0) report_.first_failure = std::move(why);
  }

  void Run(uint16_t port, Kind kind, std::size_t bytes) {
    H2Client c;
    if (!c.Connect(port) || !c.Handshake(kWait)) return Fail("no connection");
    c.set_send_timeout(kWait);
    if (!c.Send(WindowUpdateFrame(0, 0x7fffffff - 65535))) return Fail("send failed");
    FlowSender flow(c);
    std::string message = CheckMessage("large");
    std::string block;
    if (kind == Kind::kMessage) {
      message = PaddedCheckMessage(bytes);
      block = LiteralBlock(CheckHead("large"));
    } else {
      HeaderFields fields = CheckHead("large");
      std::size_t list = 0;
      for (const auto& [n, v] : fields) list += n.size() + v.size() + 32;
      for (int i = 0; list + 8000 + 12 + 32 <= bytes; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "x-large-%04d", i);
        fields.emplace_back(name, std::string(8000, 'l'));
        list += 8000 + 12 + 32;
      }
      block = LiteralBlock(fields);
    }
    for (uint32_t stream = 1; !stop_; stream += 2) {
      const auto start = Clock::now();
      const std::string id = "stream " + std::to_string(stream);
      Outcomes o;
      StreamOutcome& s = o.streams[stream];
      if (!c.Send(SplitBlock(stream, block, false))) return Fail(id + ": send failed");
      flow.Open(stream);
      for (std::size_t sent = 0; sent < message.size() && !s.rst && !s.status;) {
        const auto n = static_cast<std::size_t>(
            std::min<int64_t>(flow.Allowed(stream), static_cast<int64_t>(message.size() - sent)));
        if (n == 0) {
          if (!flow.Wait(kWait, &o)) return Fail(id + ": no window after " + std::to_string(sent));
          continue;
        }
        if (!flow.Send(stream, std::string_view(message).substr(sent, n),
                       sent + n == message.size())) {
          return Fail(id + ": send failed");
        }
        sent += n;
      }
      const auto deadline = Clock::now() + kWait;
      while (!s.rst && !s.status && Clock::now() < deadline) {
        if (!flow.Wait(kWait, &o) && c.closed()) break;
      }
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      std::lock_guard lock(mu_);
      report_.worst = std::max(report_.worst, took);
      if (s.status == "0") {
        ++report_.served;
      } else if (s.rst == kRefusedStream) {
        ++report_.refused;
      } else {
        std::string why = id + ": ";
        why += s.rst      ? "reset " + std::to_string(*s.rst)
               : s.status ? "status " + *s.status
                          : std::string("no answer");
        if (report_.failures++ == 0) report_.first_failure = std::move(why);
        if (c.closed() || !s.rst) return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  LargeCallReport report_;
  std::thread thread_;
};

inline void PrintTo(LargeCaller::Kind kind, std::ostream* os) {
  *os << (kind == LargeCaller::Kind::kMessage ? "messages" : "header lists");
}

}  // namespace kelm::test
