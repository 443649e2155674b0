// The client's byte stream before nghttp2 sees it: FrameCursor finds the
// frame boundaries, so input can be handed over in slices of whole frames,
// and SetupCheck refuses a connection whose first bytes are no HTTP/2
// preface and SETTINGS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace kelm::rpc::http2 {

// How much input one slice may take: whole frames, at most `frames` of them
// (a heavy frame counts as `heavy_frame_cost`) and `bytes` in all, though
// the first frame always goes.
struct SliceBudget {
  std::size_t frames = static_cast<std::size_t>(-1);
  std::size_t bytes = static_cast<std::size_t>(-1);
  std::size_t heavy_frame_cost = 1;
};

// Every HTTP/2 frame starts with a header of this many bytes.
inline constexpr std::size_t kFrameHeaderBytes = 9;

// Where frames begin in the client's byte stream (after the preface).
class FrameCursor {
 public:
  // Moves over `data` and returns how much of it makes up one slice within
  // `budget`; a frame begun in an earlier slice is finished.
  std::size_t Walk(const uint8_t* data, std::size_t size, const SliceBudget& budget);

 private:
  std::size_t preface_left_ = 24;
  std::size_t frame_left_ = 0;  // of the frame in progress
  std::array<uint8_t, kFrameHeaderBytes> header_{};
  uint8_t header_len_ = 0;  // of a header seen in part
};

// The client's first bytes: the connection preface, then the header of a
// SETTINGS frame that is not an ACK. Checked byte by byte as they arrive.
class SetupCheck {
 public:
  // A failure says what was wrong; once the set-up bytes passed, always OK.
  Status Check(const uint8_t* data, std::size_t size);

 private:
  uint8_t checked_ = 0;
};

}  // namespace kelm::rpc::http2
