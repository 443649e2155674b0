// What one client may make its connection do, and what happens past it: the
// abuse budgets (resets we send, PRIORITY and SETTINGS frames, empty DATA
// frames, client PINGs), the wire size of a header block, and the stream ids
// a client skipped. Each check returns the breach, if any, with what it does
// to the connection and why; the session acts on it. Pure: time comes from
// the caller.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rpc/http2/ping_policy.h"
#include "rpc/http2/token_bucket.h"
#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {

struct Breach {
  enum class End : uint8_t {
    kGoAway,             // GOAWAY ENHANCE_YOUR_CALM `debug`; calls in flight finish
    kGoAwayStopReading,  // the same, and the client's input after this slice is dropped
    kProtocolError,      // GOAWAY PROTOCOL_ERROR
    kAbort,              // closed at once
  };
  End end;
  std::string_view debug;  // GOAWAY debug data of the first two
  Status why;              // the connection's failure, when it is the first
};

class ConnectionLimits {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ConnectionLimits(const TransportOptions& options);

  // Every frame header the client sends, before nghttp2 acts on the frame.
  std::optional<Breach> OnFrameHeader(const nghttp2_frame_hd& hd, TimePoint now);
  // A PING from the client (not an ACK).
  std::optional<Breach> OnPing(bool has_calls, TimePoint now);
  // We sent response headers, DATA or trailers.
  void OnResponseFrameSent() { ping_policy_.OnResponseFrameSent(); }
  // A stream error we send, or one nghttp2 sends for a frame that broke a
  // stream's rules: requests that each draw one cost us more than the client.
  std::optional<Breach> OnStreamError(TimePoint now);
  // The connection was made to shed calls for the server's memory.
  std::optional<Breach> OnShed(TimePoint now);

 private:
  static Breach GoAway(std::string_view debug, Breach::End end = Breach::End::kGoAway);
  std::optional<Breach> CheckNewStreamId(int32_t stream_id);

  const TransportOptions& options_;
  TokenBucket reset_budget_;
  TokenBucket priority_budget_;
  TokenBucket settings_budget_;
  TokenBucket shed_budget_;
  PingPolicy ping_policy_;
  uint32_t empty_frames_ = 0;  // in a row
  // Wire bytes of the header block in progress, so an endless block ends.
  std::size_t header_block_bytes_ = 0;
  // Client stream ids: the highest seen, and the last ranges it skipped.
  static constexpr std::size_t kMaxSkippedRanges = 16;
  int32_t max_client_stream_ = -1;
  std::vector<std::pair<int32_t, int32_t>> skipped_ids_;
};

}  // namespace kelm::rpc::http2
