/*
 * Follows the client's byte stream with counters that live from one call to the next, so the input
 * may be cut at any byte. The set-up check compares the first 33 bytes and then accepts whatever
 * follows. The walk skips preface and payloads, collects each frame header, and stops before a
 * frame that would pass the budget.
 */
#include "rpc/http2/frame_cursor.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kelm::rpc::http2 {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

Status SetupCheck::Check(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kSetupBytes = kPreface.size() + kFrameHeaderBytes;
  for (std::size_t i = 0; checked_ < kSetupBytes && i < size; ++i, ++checked_) {
    const auto byte = data[i];
    // Offsets 0 to 23 are the preface and 24 to 32 the first frame header, whose type is at offset
    // 27 and flags at 28.
    if (checked_ < kPreface.size()) {
      if (byte != static_cast<uint8_t>(kPreface[checked_])) {
        return UnknownError("transport: bad connection preface");
      }
    } else if (checked_ == kPreface.size() + 3 && byte != NGHTTP2_SETTINGS) {
      return UnknownError("transport: first frame is not SETTINGS");
    } else if (checked_ == kPreface.size() + 4 && (byte & NGHTTP2_FLAG_ACK) != 0) {
      return UnknownError("transport: first frame is a SETTINGS ACK");
    }
  }
  return Status::Ok();
}

std::size_t FrameCursor::Walk(const uint8_t* data, std::size_t size, const SliceBudget& budget) {
  std::size_t spent = 0;
  std::size_t i = 0;
  if (preface_left_ > 0) {
    i = std::min(preface_left_, size);
    preface_left_ -= i;
  }
  while (i < size) {
    // The frame was charged at its header, so its payload passes without another budget check.
    if (frame_left_ > 0) {
      const std::size_t n = std::min(frame_left_, size - i);
      frame_left_ -= n;
      i += n;
      continue;
    }
    // At a frame header, or inside one begun earlier.
    const bool begun_here = header_len_ == 0;
    const std::size_t n = std::min<std::size_t>(kFrameHeaderBytes - header_len_, size - i);
    // If the frame is then put off, header_len_ is still 0 and the next slice reads these bytes
    // afresh.
    std::memcpy(header_.data() + header_len_, data + i, n);
    if (header_len_ + n < kFrameHeaderBytes) {
      header_len_ = static_cast<uint8_t>(header_len_ + n);
      return size;  // the rest of this header comes later
    }
    // The length is 24 bits, high byte first: 0, 1, 2 gives 258.
    const std::size_t length =
        (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
    const uint8_t type = header_[3];
    const std::size_t cost =
        type == NGHTTP2_PRIORITY || type == NGHTTP2_SETTINGS ? budget.heavy_frame_cost : 1;
    // Whole frames: the first always goes, the others while they fit.
    if (begun_here && i > 0 && (spent + cost > budget.frames || i + length > budget.bytes)) break;
    spent += cost;
    frame_left_ = length;
    header_len_ = 0;
    i += n;
  }
  return i;
}

}  // namespace kelm::rpc::http2
