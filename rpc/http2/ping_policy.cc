/*
 * Counts PINGs that come too soon and reports when the strikes exceed the limit.
 */
#include "rpc/http2/ping_policy.h"

#include <utility>

namespace kelm::rpc::http2 {

void PingPolicy::OnResponseFrameSent() { reset_on_next_ping_ = true; }

PingPolicy::Verdict PingPolicy::OnPing(bool has_active_calls, TimePoint now) {
  // Stored before any return, so an unjudged PING still starts the next interval.
  const auto previous = std::exchange(last_ping_, now);
  if (std::exchange(reset_on_next_ping_, false)) {
    strikes_ = 0;
    return Verdict::kOk;
  }
  const auto min_interval =
      has_active_calls ? options_.min_interval_with_calls : options_.min_interval_without_calls;
  // A well-spaced PING adds no strike but removes none.
  if (previous && now - *previous < min_interval) ++strikes_;
  return strikes_ > options_.max_strikes ? Verdict::kTooManyPings : Verdict::kOk;
}

}  // namespace kelm::rpc::http2
