// A rate budget: `burst` tokens at the start and at most, refilled at
// `per_second`. Used for what an abusive client can make us do over and
// over (reset its streams): a burst passes, a sustained flood runs it dry.
// Pure: time comes from the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kelm::rpc::http2 {

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TokenBucket(std::size_t burst, double per_second, TimePoint now)
      : tokens_(static_cast<double>(burst)),
        last_(now),
        burst_(Clamp(burst)),
        per_second_(static_cast<float>(per_second)) {}

  // Takes one token; false when none is left.
  bool Take(TimePoint now) {
    if (now > last_) {
      const std::chrono::duration<double> elapsed = now - last_;
      tokens_ = std::min<double>(burst_, tokens_ + elapsed.count() * double{per_second_});
      last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  // One per connection: kept small.
  static uint32_t Clamp(std::size_t n) {
    return static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  }

  double tokens_;
  TimePoint last_;
  uint32_t burst_;
  float per_second_;
};

}  // namespace kelm::rpc::http2
