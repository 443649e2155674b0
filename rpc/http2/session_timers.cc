// Session's times: the set-up deadline, keepalive, the GOAWAY delay and
// the deadlines of calls, all kept as times for the connection's one timer.
#include <algorithm>
#include <array>
#include <cassert>

#include "rpc/http2/call.h"
#include "rpc/http2/session.h"

namespace kelm::rpc::http2 {
namespace {

constexpr std::array<uint8_t, 8> kKeepalivePayload{};

}  // namespace

Status Session::Start(TimePoint now) {
  now_ = last_received_ = now;
  if (!session_) return InternalError("transport: cannot create the HTTP/2 session");
  phase_ends_ = now + options_.handshake_timeout;
  // Exactly one entry: the other settings keep the protocol's defaults.
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options_.max_frame_size};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &entry, 1) != 0) {
    return InternalError("transport: cannot queue SETTINGS");
  }
  return Status::Ok();
}

Session::TimePoint Session::NextDeadline() const {
  TimePoint due = std::min({calls_.deadlines().next(), spare_trim_at_, rate_check_at_});
  switch (phase_) {
    case Phase::kSetup:
    case Phase::kDraining:
      return std::min(due, phase_ends_);
    case Phase::kOpen:
      // Every frame received starts the keepalive wait anew; the due time
      // moves with it and the connection's timer catches up when it fires.
      return std::min(due, keepalive_ping_outstanding_
                               ? keepalive_ping_sent_ + options_.keepalive_timeout
                               : last_received_ + options_.keepalive_time);
  }
  return due;
}

Status Session::OnTimer(TimePoint now) {
  assert(!in_nghttp2_);
  now_ = now;
  while (Call* call = calls_.deadlines().PopDue(now)) {
    // Only calls still waiting for their message are queued.
    assert(call->state() == Call::State::kAwaitingMessage);
    SubmitTrailersOnly(*call, Status(Code::kDeadlineExceeded, "context deadline exceeded"));
  }
  if (now >= rate_check_at_) CheckRequestRates();
  if (now >= spare_trim_at_) {
    calls_.TrimSpare();
    spare_trim_at_ = calls_.has_spare() ? now + options_.spare_call_lifetime : TimePoint::max();
  }
  switch (phase_) {
    case Phase::kSetup:
      if (now < phase_ends_) return Status::Ok();
      return UnknownError("the connection set-up did not complete in time");
    case Phase::kDraining:
      if (now < phase_ends_) return Status::Ok();
      // Ends with what the GOAWAY was for.
      return failure_.ok() ? UnknownError("closing after GOAWAY") : failure_;
    case Phase::kOpen:
      break;
  }
  if (keepalive_ping_outstanding_) {
    if (now < keepalive_ping_sent_ + options_.keepalive_timeout) return Status::Ok();
    if (last_received_ <= keepalive_ping_sent_) {
      return UnknownError("no frame arrived after the keepalive PING");
    }
    keepalive_ping_outstanding_ = false;
  }
  if (now < last_received_ + options_.keepalive_time) return Status::Ok();
  nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, kKeepalivePayload.data());
  keepalive_ping_outstanding_ = true;
  keepalive_ping_sent_ = now;
  return Status::Ok();
}

}  // namespace kelm::rpc::http2
