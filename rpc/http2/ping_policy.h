// Judges the PINGs a client sends. A client that pings more often than the
// minimum interval collects strikes; past the tolerated number the
// connection is told off with GOAWAY ENHANCE_YOUR_CALM by the caller.
// Pure: time comes from the caller, so tests need no sleeping, and a
// connection holds no clock object per policy.
#pragma once

#include <chrono>
#include <optional>

namespace kelm::rpc::http2 {

struct PingPolicyOptions {
  // Shortest gap between two client PINGs while a call is in progress.
  std::chrono::nanoseconds min_interval_with_calls = std::chrono::minutes(5);
  // Shortest gap while the connection has no call.
  std::chrono::nanoseconds min_interval_without_calls = std::chrono::hours(2);
  // Strikes tolerated; the next one ends the connection.
  int max_strikes = 2;
};

class PingPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit PingPolicy(PingPolicyOptions options) : options_(options) {}

  // We sent response headers, DATA or trailers: a client pinging after real
  // traffic is not abusive, so its next PING clears the strikes unjudged.
  void OnResponseFrameSent();

  enum class Verdict { kOk, kTooManyPings };
  Verdict OnPing(bool has_active_calls, TimePoint now);

 private:
  PingPolicyOptions options_;
  std::optional<TimePoint> last_ping_;
  int strikes_ = 0;
  bool reset_on_next_ping_ = false;
};

}  // namespace kelm::rpc::http2
