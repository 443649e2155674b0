// A rate budget: `burst` tokens at the start and at most, refilled at
// `per_second`. Used for what an abusive client can make us do over and
// over (reset its streams): a burst passes, a sustained flood runs it dry.
// Pure: time comes from the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kelm::rpc::http2 {

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TokenBucket(std::size_t burst, std::size_t per_second, TimePoint now)
      : burst_(static_cast<double>(burst)),
        per_second_(static_cast<double>(per_second)),
        tokens_(burst_),
        last_(now) {}

  // Takes one token; false when none is left.
  bool Take(TimePoint now) {
    if (now > last_) {
      const std::chrono::duration<double> elapsed = now - last_;
      tokens_ = std::min(burst_, tokens_ + elapsed.count() * per_second_);
      last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  TimePoint last_;
};

}  // namespace kelm::rpc::http2
