#include "rpc/http2/keepalive.h"

namespace kelm::rpc::http2 {

Keepalive::Action Keepalive::OnTimer(TimePoint now) {
  if (ping_outstanding_) {
    if (now < ping_sent_ + timeout_) return Action::kNone;
    // Any frame since the PING will do, not only its ACK.
    if (last_received_ <= ping_sent_) return Action::kTimedOut;
    ping_outstanding_ = false;
  }
  if (now < last_received_ + time_) return Action::kNone;
  ping_outstanding_ = true;
  ping_sent_ = now;
  return Action::kSendPing;
}

}  // namespace kelm::rpc::http2
