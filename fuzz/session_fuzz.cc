// A whole HTTP/2 session with the core.Core service behind it, fed the client
// preface, an empty SETTINGS and then the input in a few slices. After every
// slice the ready timers run and the output is read back as a client would:
// frame by frame, with every header block through an HPACK decoder.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <chrono>

#include "rpc/dispatcher.h"
#include "rpc/http2/session.h"
#include "services/cmd/core/server.h"

namespace {

using kelm::rpc::http2::Session;
using namespace std::string_view_literals;

constexpr std::string_view kClientStart =
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00"sv;  // empty SETTINGS
constexpr std::size_t kFrameHeader = 9;
constexpr uint32_t kDefaultMaxFrame = 16384;
constexpr uint32_t kDefaultTable = 4096;

[[noreturn]] void Fail(const char* what, std::size_t offset) {
  std::fprintf(stderr, "bad server output at byte %zu: %s\n", offset, what);
  std::abort();
}

uint32_t Be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | Be24(p + 1); }

// The largest frame size and header table the client announces anywhere in
// its bytes: the server may use neither more than that nor the defaults.
struct Announced {
  uint32_t max_frame = kDefaultMaxFrame;
  uint32_t table = kDefaultTable;
};

Announced WalkClientSettings(const uint8_t* data, std::size_t size) {
  Announced a;
  for (std::size_t pos = 0; pos + kFrameHeader <= size;) {
    const uint32_t len = Be24(data + pos);
    const uint8_t type = data[pos + 3];
    const uint8_t flags = data[pos + 4];
    const std::size_t end = std::min(size, pos + kFrameHeader + len);
    if (type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) == 0) {
      for (std::size_t e = pos + kFrameHeader; e + 6 <= end; e += 6) {
        const uint16_t id = static_cast<uint16_t>(data[e] << 8 | data[e + 1]);
        const uint32_t value = Be32(data + e + 2);
        if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE) a.max_frame = std::max(a.max_frame, value);
        if (id == NGHTTP2_SETTINGS_HEADER_TABLE_SIZE) a.table = std::max(a.table, value);
      }
    }
    pos += kFrameHeader + len;
  }
  return a;
}

// Reads the server's bytes as frames and checks what any client relies on.
class OutputChecker {
 public:
  explicit OutputChecker(const Announced& announced) : limit_(announced.max_frame) {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
    inflater_.reset(inflater);
    nghttp2_hd_inflate_change_table_size(inflater, announced.table);
  }

  void Feed(std::string_view bytes) {
    buf_.append(bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data());
    while (buf_.size() - pos_ >= kFrameHeader) {
      const uint32_t len = Be24(p + pos_);
      if (buf_.size() - pos_ - kFrameHeader < len) break;
      Frame(p + pos_, len);
      pos_ += kFrameHeader + len;
    }
  }

  // Everything flushed must have been whole frames.
  void Finish() const {
    if (pos_ != buf_.size()) Fail("output ends inside a frame", pos_);
  }

 private:
  enum class StreamState { kIdle, kHeadersSent, kEnded };

  void Frame(const uint8_t* f, uint32_t len) {
    const uint8_t type = f[3];
    const uint8_t flags = f[4];
    const uint32_t raw_id = Be32(f + 5);
    const int32_t id = static_cast<int32_t>(raw_id & 0x7fffffff);
    const uint8_t* payload = f + kFrameHeader;
    if (len > limit_) Fail("frame longer than the client allows", pos_);
    if (raw_id & 0x80000000u) Fail("reserved bit set in stream id", pos_);
    if (first_ && (type != NGHTTP2_SETTINGS || (flags & NGHTTP2_FLAG_ACK))) {
      Fail("first frame is not our SETTINGS", pos_);
    }
    first_ = false;
    if (block_stream_ != 0 && (type != NGHTTP2_CONTINUATION || id != block_stream_)) {
      Fail("frame inside a header block", pos_);
    }
    const bool on_stream = id != 0 && id % 2 == 1;
    switch (type) {
      case NGHTTP2_DATA:
        if (!on_stream) Fail("DATA off a client stream", pos_);
        if (flags & NGHTTP2_FLAG_PADDED) Fail("padded DATA", pos_);
        if (streams_[id] != StreamState::kHeadersSent) Fail("DATA outside a response", pos_);
        if (flags & NGHTTP2_FLAG_END_STREAM) streams_[id] = StreamState::kEnded;
        break;
      case NGHTTP2_HEADERS:
        if (!on_stream) Fail("HEADERS off a client stream", pos_);
        if (flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)) Fail("HEADERS flags", pos_);
        block_stream_ = id;
        block_first_field_.clear();
        block_end_stream_ = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
        HeaderFragment(payload, len, flags & NGHTTP2_FLAG_END_HEADERS);
        break;
      case NGHTTP2_CONTINUATION:
        if (block_stream_ == 0) Fail("CONTINUATION outside a header block", pos_);
        HeaderFragment(payload, len, flags & NGHTTP2_FLAG_END_HEADERS);
        break;
      case NGHTTP2_RST_STREAM:
        if (id == 0 || len != 4) Fail("RST_STREAM shape", pos_);
        break;
      case NGHTTP2_SETTINGS:
        if (id != 0 || len % 6 != 0 || ((flags & NGHTTP2_FLAG_ACK) && len != 0)) {
          Fail("SETTINGS shape", pos_);
        }
        break;
      case NGHTTP2_PING:
        if (id != 0 || len != 8) Fail("PING shape", pos_);
        break;
      case NGHTTP2_GOAWAY:
        if (id != 0 || len < 8) Fail("GOAWAY shape", pos_);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        if (len != 4 || (Be32(payload) & 0x7fffffff) == 0) Fail("WINDOW_UPDATE shape", pos_);
        break;
      default:
        Fail("a frame type the server never sends", pos_);
    }
  }

  void HeaderFragment(const uint8_t* in, std::size_t len, bool end_headers) {
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n =
          nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, len, end_headers ? 1 : 0);
      if (n < 0) Fail("HPACK does not decode", pos_);
      in += n;
      len -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (block_first_field_.empty()) block_first_field_ = name;
        if (name.empty()) Fail("empty field name", pos_);
        for (char c : name) {
          if (c >= 'A' && c <= 'Z') Fail("upper-case field name", pos_);
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_.get());
        break;
      }
      if (n == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;  // fragment used up
    }
    if (!end_headers) return;
    if (len != 0) Fail("bytes left after the header block", pos_);
    BlockDone();
  }

  // Response headers open a stream's answer; trailers (grpc-status first) end it.
  void BlockDone() {
    StreamState& state = streams_[block_stream_];
    if (block_first_field_ == ":status") {
      if (state != StreamState::kIdle) Fail("second response head", pos_);
      state = StreamState::kHeadersSent;
    } else if (block_first_field_ == "grpc-status") {
      if (state != StreamState::kHeadersSent || !block_end_stream_) {
        Fail("misplaced trailers", pos_);
      }
    } else {
      Fail("header block without :status or grpc-status first", pos_);
    }
    if (block_end_stream_) state = StreamState::kEnded;
    block_stream_ = 0;
  }

  const uint32_t limit_;
  std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> inflater_{
      nullptr, nghttp2_hd_inflate_del};
  std::string buf_;
  std::size_t pos_ = 0;
  bool first_ = true;
  int32_t block_stream_ = 0;
  std::string block_first_field_;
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

// Feeds all of `data`, slice by slice as the connection does.
bool ReceiveAll(Session& session, const uint8_t* data, std::size_t size, Session::TimePoint now) {
  while (size > 0) {
    std::size_t n = 0;
    if (!session.Receive(data, size, now, &n).ok()) return false;
    data += n;
    size -= n;
  }
  return true;
}

// Flushes everything queued; false once the session wants to close.
bool Flush(Session& session, OutputChecker& checker) {
  std::string out;
  if (!session.FlushTo(&out, std::size_t{1} << 30).ok()) return false;
  checker.Feed(out);
  return !session.Ended();
}

void RunSession(const uint8_t* data, std::size_t size) {
  Backend& b = TheBackend();
  OutputChecker checker(WalkClientSettings(data, size));
  {
    Session session(b.options, b.dispatcher, b.memory);
    Session::TimePoint now{};
    if (!session.Start(now).ok()) std::abort();
    const auto* start = reinterpret_cast<const uint8_t*>(kClientStart.data());
    if (!ReceiveAll(session, start, kClientStart.size(), now)) std::abort();
    if (!Flush(session, checker)) std::abort();
    // The input's length picks 1 to 4 slices, so frames also arrive cut
    // apart, and a few milliseconds pass between slices, so short deadlines
    // run out between them.
    const std::size_t slices = 1 + size % 4;
    const std::size_t step = size / slices + 1;
    for (std::size_t pos = 0; pos < size; pos += step) {
      const std::size_t n = std::min(step, size - pos);
      // A failed Receive closes the connection unflushed.
      if (!ReceiveAll(session, data + pos, n, now)) break;
      now += std::chrono::milliseconds(1 + data[pos] % 8);
      if (!session.OnTimer(now).ok()) break;
      if (!Flush(session, checker)) break;
    }
    checker.Finish();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunSession(data, size);
  return 0;
}
