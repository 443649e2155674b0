// Sizes the receive flow-control window from the bandwidth-delay product.
//
// While DATA arrives we send a PING of our own and count the bytes that come
// in until its ACK: that is what the sender managed to put in flight during
// one round trip. When that fills most of our window the sender is held back
// by it, so, if the bandwidth also rose (a longer queue alone does not count),
// the window grows to twice the sample. Measuring stops at the maximum.
// Pure: the caller tells the time, sends the PING and applies the new window.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelm::rpc::http2 {

struct BdpOptions {
  uint32_t initial_window = 65535;  // the protocol's default window
  uint32_t max_window = 16777216;
};

class BdpEstimator {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Tells our measuring PING's ACK apart from the keepalive's eight zero bytes.
  static constexpr std::array<uint8_t, 8> kPingPayload = {'k', 'e', 'l', 'm', 'b', 'd', 'p', 1};

  explicit BdpEstimator(BdpOptions options);

  // Counts received DATA bytes. True: send a measuring PING now (only when
  // none is outstanding and the window is below the maximum).
  bool OnData(std::size_t bytes, TimePoint now);
  // The ACK of our measuring PING arrived: the new window when it grows.
  std::optional<uint32_t> OnPingAck(TimePoint now);

  uint32_t window() const { return window_; }
  // The window has reached the maximum: no more measuring.
  bool done() const { return window_ >= options_.max_window; }

 private:
  BdpOptions options_;
  uint32_t window_;
  bool ping_outstanding_ = false;
  TimePoint ping_sent_;
  uint64_t sample_bytes_ = 0;
  // Best bytes per second seen in a round that filled the window.
  double max_bandwidth_ = 0;
};

}  // namespace kelm::rpc::http2
