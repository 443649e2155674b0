// A whole HTTP/2 session with the core.Core service behind it, in the shared
// in-memory driver: fed the client preface, an empty SETTINGS and then the
// input in a few slices, a few milliseconds of its clock passing after each
// (the timers firing as they fall due). The output is read back as a client
// would, frame by frame with every header block decoded, and checked.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/dispatcher.h"
#include "services/cmd/core/server.h"
#include "test/support/h2_frames.h"
#include "test/support/session_driver.h"

namespace {

namespace h2 = kelm::test;
using kelm::test::Frame;
using kelm::test::SessionDriver;

constexpr uint32_t kDefaultMaxFrame = 16384;
constexpr uint32_t kDefaultTable = 4096;

[[noreturn]] void Fail(const std::string& what, std::size_t frame) {
  std::fprintf(stderr, "bad server output at frame %zu: %s\n", frame, what.c_str());
  std::abort();
}

// The largest frame size and header table the client announces anywhere in
// its bytes: the server may use neither more than that nor the defaults.
struct Announced {
  uint32_t max_frame = kDefaultMaxFrame;
  uint32_t table = kDefaultTable;
};

Announced WalkClientSettings(const uint8_t* data, std::size_t size) {
  Announced a;
  kelm::test::FrameReader reader;
  reader.Append(std::string_view(reinterpret_cast<const char*>(data), size));
  while (auto f = reader.Next()) {
    if (f->type != kelm::test::kSettings || f->ack()) continue;
    for (const auto& [id, value] : f->Settings()) {
      if (id == kelm::test::kSettingsMaxFrameSize) a.max_frame = std::max(a.max_frame, value);
      if (id == kelm::test::kSettingsHeaderTableSize) a.table = std::max(a.table, value);
    }
  }
  return a;
}

// Checks what any client relies on in the server's frames, as the shared
// reader cut them and decoded their header blocks.
class OutputChecker {
 public:
  explicit OutputChecker(const Announced& announced) : limit_(announced.max_frame) {}

  void Check(SessionDriver& driver) {
    for (const Frame& f : driver.TakeFrames()) {
      CheckFrame(f);
      ++frame_;
    }
  }

  // Everything flushed must have been whole frames.
  void Finish(const SessionDriver& driver) const {
    if (driver.partial_bytes() != 0) Fail("output ends inside a frame", frame_);
  }

 private:
  enum class StreamState { kIdle, kHeadersSent, kEnded };

  void CheckFrame(const Frame& f) {
    const auto id = static_cast<int32_t>(f.stream_id);
    const uint32_t len = f.length;
    if (len > limit_) Fail("frame longer than the client allows", frame_);
    if (f.reserved_bit) Fail("reserved bit set in stream id", frame_);
    if (frame_ == 0 && (f.type != h2::kSettings || f.ack())) {
      Fail("first frame is not our SETTINGS", frame_);
    }
    if (block_stream_ != 0 && (f.type != h2::kContinuation || id != block_stream_)) {
      Fail("frame inside a header block", frame_);
    }
    const bool on_stream = id != 0 && id % 2 == 1;
    switch (f.type) {
      case h2::kData:
        if (!on_stream) Fail("DATA off a client stream", frame_);
        if (f.Has(h2::kFlagPadded)) Fail("padded DATA", frame_);
        if (streams_[id] != StreamState::kHeadersSent) Fail("DATA outside a response", frame_);
        if (f.end_stream()) streams_[id] = StreamState::kEnded;
        break;
      case h2::kHeaders:
        if (!on_stream) Fail("HEADERS off a client stream", frame_);
        if (f.Has(h2::kFlagPadded) || f.Has(h2::kFlagPriority)) Fail("HEADERS flags", frame_);
        block_stream_ = id;
        block_end_stream_ = f.end_stream();
        HeaderFragment(f);
        break;
      case h2::kContinuation:
        if (block_stream_ == 0) Fail("CONTINUATION outside a header block", frame_);
        HeaderFragment(f);
        break;
      case h2::kRstStream:
        if (id == 0 || len != 4) Fail("RST_STREAM shape", frame_);
        break;
      case h2::kSettings:
        if (id != 0 || len % 6 != 0 || (f.ack() && len != 0)) Fail("SETTINGS shape", frame_);
        break;
      case h2::kPing:
        if (id != 0 || len != 8) Fail("PING shape", frame_);
        break;
      case h2::kGoaway:
        if (id != 0 || len < 8) Fail("GOAWAY shape", frame_);
        break;
      case h2::kWindowUpdate:
        if (len != 4 || f.WindowIncrement() == 0) Fail("WINDOW_UPDATE shape", frame_);
        break;
      default:
        Fail("a frame type the server never sends", frame_);
    }
  }

  // The reader has decoded the block (or failed to, which the driver
  // reports) by the frame that ends it.
  void HeaderFragment(const Frame& f) {
    if (!f.end_headers()) return;
    for (const auto& [name, value] : f.fields) {
      if (name.empty()) Fail("empty field name", frame_);
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') Fail("upper-case field name", frame_);
      }
    }
    BlockDone(f.fields.empty() ? std::string_view() : std::string_view(f.fields[0].first));
  }

  // Response headers open a stream's answer; trailers (grpc-status first) end it.
  void BlockDone(std::string_view first_field) {
    StreamState& state = streams_[block_stream_];
    if (first_field == ":status") {
      if (state != StreamState::kIdle) Fail("second response head", frame_);
      state = StreamState::kHeadersSent;
    } else if (first_field == "grpc-status") {
      if (state != StreamState::kHeadersSent || !block_end_stream_) {
        Fail("misplaced trailers", frame_);
      }
    } else {
      Fail("header block without :status or grpc-status first", frame_);
    }
    if (block_end_stream_) state = StreamState::kEnded;
    block_stream_ = 0;
  }

  const uint32_t limit_;
  std::size_t frame_ = 0;
  int32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  std::unordered_map<int32_t, StreamState> streams_;
};

// The program's own service behind the server's call dispatch, which is
// what a session hands admitted calls to.
struct Backend {
  Backend() { core::RegisterCoreServer(&dispatcher, &impl); }
  core::server impl;
  kelm::rpc::ServerOptions options;
  kelm::rpc::Dispatcher dispatcher{options};
  kelm::rpc::http2::MemoryBudget memory{options.server_memory_budget_bytes};
};

Backend& TheBackend() {
  static Backend* b = new Backend;  // never destroyed: fuzzers exit without unwinding
  return *b;
}

void RunSession(const uint8_t* data, std::size_t size) {
  Backend& b = TheBackend();
  const Announced announced = WalkClientSettings(data, size);
  OutputChecker checker(announced);
  SessionDriver driver(b.options, b.dispatcher, b.memory, SessionDriver::TimePoint{},
                       [](const std::string& what) {
                         std::fprintf(stderr, "session driver: %s\n", what.c_str());
                         std::abort();
                       });
  driver.reader().set_max_table_size(announced.table);
  if (!driver.Start().ok()) std::abort();
  if (!driver.Send(std::string(kelm::test::kClientPreface) + kelm::test::SettingsFrame({})).ok()) {
    std::abort();
  }
  checker.Check(driver);
  if (driver.session().Ended()) std::abort();
  // The input's length picks 1 to 4 slices, so frames also arrive cut
  // apart, and a few milliseconds pass between slices, so short deadlines
  // run out between them. A failure closes the connection unflushed.
  const std::size_t slices = 1 + size % 4;
  const std::size_t step = size / slices + 1;
  for (std::size_t pos = 0; pos < size; pos += step) {
    const std::size_t n = std::min(step, size - pos);
    const bool received =
        driver.Send(std::string_view(reinterpret_cast<const char*>(data + pos), n)).ok();
    checker.Check(driver);
    if (!received || driver.session().Ended()) break;
    const bool ran = driver.RunFor(std::chrono::milliseconds(1 + data[pos] % 8)).ok();
    checker.Check(driver);
    if (!ran || driver.session().Ended()) break;
  }
  checker.Finish(driver);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunSession(data, size);
  return 0;
}
