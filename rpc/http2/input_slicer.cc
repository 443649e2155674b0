#include "rpc/http2/input_slicer.h"

#include <algorithm>

namespace kelm::rpc::http2 {

InputSlicer::InputSlicer(const TransportOptions& options)
    : max_frames_(std::max<std::size_t>(options.max_frames_per_slice, 1)),
      max_bytes_(options.max_bytes_per_slice) {}

Status InputSlicer::Begin(const uint8_t* data, std::size_t size, std::size_t open_calls,
                          std::size_t* slice) {
  SliceBudget budget;
  budget.frames = max_frames_;
  budget.bytes = max_bytes_;
  // Frames whose cost grows with the calls open weigh as much.
  budget.heavy_frame_cost = 1 + open_calls / 64;
  // Where the slice ends is found on a copy of the cursor; the cursor moves
  // by what nghttp2 took, which is less when it paused.
  probe_ = cursor_;
  slice_ = *slice = probe_.Walk(data, size, budget);
  stored_bytes_ = 0;
  paused_ = false;
  // nghttp2 would answer a wrong first frame with a GOAWAY; a connection
  // that fails set-up is closed without one.
  return setup_.Check(data, slice_);
}

bool InputSlicer::Stored(std::size_t bytes) {
  stored_bytes_ += bytes;
  if (stored_bytes_ < max_bytes_) return false;
  paused_ = true;
  return true;
}

bool InputSlicer::TakePause() {
  const bool paused = paused_;
  paused_ = false;
  return paused;
}

void InputSlicer::Took(const uint8_t* data, std::size_t consumed) {
  // Nearly always nghttp2 took the whole slice: the probe is where it stands.
  if (consumed == slice_) {
    cursor_ = probe_;
  } else {
    cursor_.Walk(data, consumed, SliceBudget{});
  }
}

}  // namespace kelm::rpc::http2
