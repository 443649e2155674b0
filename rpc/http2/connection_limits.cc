#include "rpc/http2/connection_limits.h"

#include <string>

namespace kelm::rpc::http2 {
ConnectionLimits::ConnectionLimits(const TransportOptions& options)
    : options_(options),
      // Buckets start full, so when they start does not matter.
      reset_budget_(options.reset_budget_burst, options.reset_budget_per_second, TimePoint{}),
      priority_budget_(options.priority_budget_burst, options.priority_budget_per_second,
                       TimePoint{}),
      settings_budget_(options.settings_budget_burst, options.settings_budget_per_second,
                       TimePoint{}),
      shed_budget_(options.shed_budget_burst,
                   1.0 / std::chrono::duration<double>(options.shed_budget_refill).count(),
                   TimePoint{}),
      ping_policy_(options.ping_policy) {}

Breach ConnectionLimits::GoAway(std::string_view debug, Breach::End end) {
  return Breach{end, debug,
                Status(Code::kResourceExhausted, "transport: GOAWAY " + std::string(debug))};
}

std::optional<Breach> ConnectionLimits::OnFrameHeader(const nghttp2_frame_hd& hd, TimePoint now) {
  // Empty DATA frames carry nothing but cost a wake-up each; only a frame
  // that carries part of a request ends a run of them, so an empty header
  // block in between does not.
  const bool carries = hd.length > 0 || (hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (hd.type == NGHTTP2_DATA && !carries) {
    if (++empty_frames_ > options_.max_consecutive_empty_frames) {
      return GoAway("too_many_empty_frames");
    }
  } else if ((hd.type == NGHTTP2_DATA || hd.type == NGHTTP2_HEADERS) && carries) {
    empty_frames_ = 0;
  }
  // nghttp2 re-parents streams for PRIORITY and walks every stream for a new
  // initial window: both cost per call open, so both are rationed, and what
  // follows a flood of them is not looked at.
  if (hd.type == NGHTTP2_PRIORITY && !priority_budget_.Take(now)) {
    return GoAway("too_many_priority_frames", Breach::End::kGoAwayStopReading);
  }
  if (hd.type == NGHTTP2_SETTINGS && (hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      !settings_budget_.Take(now)) {
    return GoAway("too_many_settings", Breach::End::kGoAwayStopReading);
  }
  if (hd.type == NGHTTP2_HEADERS) {
    header_block_bytes_ = 0;
    if (auto breach = CheckNewStreamId(hd.stream_id)) return breach;
  }
  if (hd.type == NGHTTP2_HEADERS || hd.type == NGHTTP2_CONTINUATION) {
    header_block_bytes_ += hd.length;
    if (header_block_bytes_ > options_.max_header_block_wire_bytes) {
      return Breach{
          Breach::End::kAbort,
          {},
          Status(Code::kResourceExhausted,
                 "transport: a header block over " +
                     std::to_string(options_.max_header_block_wire_bytes) + " bytes on the wire")};
    }
  }
  return std::nullopt;
}

std::optional<Breach> ConnectionLimits::CheckNewStreamId(int32_t stream_id) {
  if (stream_id <= 0 || stream_id % 2 == 0) return std::nullopt;  // nghttp2 refuses these itself
  if (stream_id > max_client_stream_) {
    if (stream_id > max_client_stream_ + 2) {
      // Ids skipped over are closed for good; remember the last few gaps.
      if (skipped_ids_.size() == kMaxSkippedRanges) skipped_ids_.erase(skipped_ids_.begin());
      skipped_ids_.emplace_back(max_client_stream_ + 2, stream_id - 2);
    }
    max_client_stream_ = stream_id;
    return std::nullopt;
  }
  // nghttp2 cannot tell a skipped id from a stream it has forgotten, and
  // ignores both; an id the client skipped is a protocol error.
  for (const auto& [lo, hi] : skipped_ids_) {
    if (stream_id >= lo && stream_id <= hi) {
      return Breach{Breach::End::kProtocolError,
                    {},
                    UnknownError("transport: HEADERS on a stream id the client skipped")};
    }
  }
  return std::nullopt;
}

std::optional<Breach> ConnectionLimits::OnPing(bool has_calls, TimePoint now) {
  if (ping_policy_.OnPing(has_calls, now) == PingPolicy::Verdict::kTooManyPings) {
    return GoAway("too_many_pings");
  }
  return std::nullopt;
}

std::optional<Breach> ConnectionLimits::OnStreamError(TimePoint now) {
  // Counted when the reset is decided, so the GOAWAY also stops the rest of
  // a burst already read.
  if (!reset_budget_.Take(now)) return GoAway("too_many_resets");
  return std::nullopt;
}

std::optional<Breach> ConnectionLimits::OnShed(TimePoint now) {
  if (!shed_budget_.Take(now)) return GoAway("too_many_shed_calls");
  return std::nullopt;
}

}  // namespace kelm::rpc::http2
