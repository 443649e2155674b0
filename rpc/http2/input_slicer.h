// How a connection's input is handed to nghttp2: in slices of whole frames,
// at most max_frames_per_slice frames (the heavy ones count more as calls
// open) and max_bytes_per_slice bytes, header bytes stored included; the
// set-up bytes checked before nghttp2 sees them. Pure: the session feeds
// what Begin() says and tells what nghttp2 took.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "rpc/http2/frame_cursor.h"
#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {

class InputSlicer {
 public:
  explicit InputSlicer(const TransportOptions& options);

  // The next slice of `data`: sets `slice` to how much of it to feed now. A
  // failure means the set-up bytes are wrong: close without a GOAWAY.
  Status Begin(const uint8_t* data, std::size_t size, std::size_t open_calls, std::size_t* slice);
  // A header field of `bytes` was stored: true when the slice must end
  // here (nghttp2 is to pause), since a block of a few KB can decode to
  // megabytes.
  bool Stored(std::size_t bytes);
  // Whether Stored() asked for a pause since the last call; clears it.
  bool TakePause();
  bool paused() const { return paused_; }
  // nghttp2 took `consumed` bytes of the slice that starts at `data`.
  void Took(const uint8_t* data, std::size_t consumed);

  // After a flood: the rest of the input is dropped.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  // Where frames begin; `probe_` is it at the end of the current slice.
  FrameCursor cursor_;
  FrameCursor probe_;
  std::size_t slice_ = 0;
  SetupCheck setup_;
  std::size_t stored_bytes_ = 0;  // header bytes stored in the current slice
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace kelm::rpc::http2
