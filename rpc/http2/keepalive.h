// Server keepalive: after keepalive_time without a frame from the client we
// PING it; if no frame at all follows within keepalive_timeout, the peer is
// gone. Pure, like PingPolicy: the caller tells the time, sends the PING and
// closes the connection.
#pragma once

#include <chrono>

namespace kelm::rpc::http2 {

class Keepalive {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Keepalive(std::chrono::nanoseconds time, std::chrono::nanoseconds timeout)
      : time_(time), timeout_(timeout) {}

  // Bytes arrived from the client (or the connection started) at `now`.
  void OnReceived(TimePoint now) { last_received_ = now; }
  // When OnTimer() is next due. Every frame moves it later; the caller's
  // timer may fire early and find nothing to do.
  TimePoint Due() const {
    return ping_outstanding_ ? ping_sent_ + timeout_ : last_received_ + time_;
  }

  enum class Action { kNone, kSendPing, kTimedOut };
  Action OnTimer(TimePoint now);

 private:
  std::chrono::nanoseconds time_;
  std::chrono::nanoseconds timeout_;
  TimePoint last_received_{};
  bool ping_outstanding_ = false;
  TimePoint ping_sent_{};
};

}  // namespace kelm::rpc::http2
