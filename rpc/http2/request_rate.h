// The minimum request rate: a call that has not run, whose head and message
// arrive slower than min_request_bytes_per_second on average once it is
// older than min_request_rate_grace, is too slow, so that a client cannot
// hold memory with calls it announces and trickles. Pure: the session walks
// its calls when due() comes and resets the slow ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {

class RequestRateCheck {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RequestRateCheck(const TransportOptions& options)
      : rate_(static_cast<double>(options.min_request_bytes_per_second)),
        grace_(options.min_request_rate_grace) {}

  // A call opened at `now`: it is first judged a grace later.
  void OnCallOpened(TimePoint now) {
    if (due_ == TimePoint::max() && rate_ > 0) due_ = now + grace_;
  }
  // When the calls are next to be judged; TimePoint::max() when never.
  TimePoint due() const { return due_; }
  bool TooSlow(TimePoint opened_at, std::size_t received_bytes, TimePoint now) const {
    const auto age = now - opened_at;
    return age >= grace_ &&
           static_cast<double>(received_bytes) < rate_ * std::chrono::duration<double>(age).count();
  }
  // The calls were judged at `now`; `unrun_left`: some that have not run
  // are still open, to be judged again about once a second.
  void Checked(TimePoint now, bool unrun_left) {
    due_ = unrun_left ? now + std::min<std::chrono::nanoseconds>(grace_, std::chrono::seconds(1))
                      : TimePoint::max();
  }

 private:
  double rate_;
  std::chrono::nanoseconds grace_;
  TimePoint due_ = TimePoint::max();
};

}  // namespace kelm::rpc::http2
