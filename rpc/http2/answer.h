// The header blocks a call is answered with, built by value and pure: the
// response head, the trailers after the message, a trailers-only answer and
// an admission refusal. A grpc-message is cut so that the whole block stays
// within the header list size the client can take, counted by ListBytes.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rpc/http2/admission.h"
#include "rpc/metadata.h"

namespace kelm::rpc::http2 {

// Header fields as nghttp2 takes them (it copies them on submit). Values are
// the caller's, alive until the block is submitted, or held by the block.
// The usual few fields live inline; a long trailer spills to the heap.
class HeaderBlock {
 public:
  void Add(std::string_view name, std::string_view value);
  void AddHeld(std::string_view name, std::string value);
  void AddAll(const Metadata& md);

  // nghttp2's view, valid until the block changes, moves or goes.
  std::span<const nghttp2_nv> Nv();
  std::size_t size() const { return size_; }
  // The header list size the client counts: name + value + 32 per field.
  std::size_t ListBytes() const;
  std::vector<std::pair<std::string, std::string>> Fields() const;

 private:
  static constexpr std::size_t kInline = 8;
  nghttp2_nv& Slot();
  nghttp2_nv& At(std::size_t i) { return spill_.empty() ? inline_[i] : spill_[i]; }
  const nghttp2_nv& At(std::size_t i) const { return spill_.empty() ? inline_[i] : spill_[i]; }

  std::array<nghttp2_nv, kInline> inline_{};
  std::vector<nghttp2_nv> spill_;
  std::size_t size_ = 0;
  // Values held here, and the fields they belong to.
  std::array<std::string, 3> held_;
  std::array<std::size_t, 3> held_at_{};
  std::size_t held_count_ = 0;
};

// The header list size of fields as the client counts them.
inline std::size_t ListBytes(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}
std::size_t ListBytes(const Metadata& md);

// :status 200 and the content type; the message follows in DATA.
HeaderBlock ResponseHead(std::string_view content_type);
// After the message: grpc-status 0, an empty grpc-message, the trailer metadata.
HeaderBlock SuccessTrailers(const Metadata& trailer);
// An answer in one block that ends the stream: :status 200, the content
// type, the status and its message (cut to fit `max_list_bytes`), then the
// trailer metadata if any.
HeaderBlock TrailersOnly(std::string_view content_type, const Status& status,
                         const Metadata* trailer, std::size_t max_list_bytes);
// A call admission refused: trailers-only for HTTP 200, else that HTTP
// status with grpc-status and grpc-message.
HeaderBlock Refusal(const Refused& refused, std::size_t max_list_bytes);

}  // namespace kelm::rpc::http2
