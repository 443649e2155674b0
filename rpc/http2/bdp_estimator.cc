#include "rpc/http2/bdp_estimator.h"

#include <algorithm>

namespace kelm::rpc::http2 {

BdpEstimator::BdpEstimator(BdpOptions options)
    : options_(options), window_(options.initial_window) {}

bool BdpEstimator::OnData(std::size_t bytes, TimePoint now) {
  if (ping_outstanding_) {
    sample_bytes_ += bytes;
    return false;
  }
  if (done()) return false;
  // The frame that starts the round was already in flight, so it counts.
  ping_outstanding_ = true;
  ping_sent_ = now;
  sample_bytes_ = bytes;
  return true;
}

std::optional<uint32_t> BdpEstimator::OnPingAck(TimePoint now) {
  if (!ping_outstanding_) return std::nullopt;
  ping_outstanding_ = false;

  // A round that did not fill two thirds of the window says nothing about the
  // link: the sender simply had little to send.
  if (sample_bytes_ * 3 < uint64_t{window_} * 2) return std::nullopt;

  // A clock too coarse to see the round trip must not divide by zero.
  const auto rtt = std::max(now - ping_sent_, std::chrono::steady_clock::duration(1));
  const double bandwidth =
      static_cast<double>(sample_bytes_) / std::chrono::duration<double>(rtt).count();
  if (bandwidth <= max_bandwidth_) return std::nullopt;
  max_bandwidth_ = bandwidth;

  const uint64_t target = std::min<uint64_t>(sample_bytes_ * 2, options_.max_window);
  if (target <= window_) return std::nullopt;
  window_ = static_cast<uint32_t>(target);
  return window_;
}

}  // namespace kelm::rpc::http2
