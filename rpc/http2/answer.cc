/*
 * Builds the header blocks that answer a call: the response head, the trailers after success, and
 * the single block that ends a call with an error or a refusal. Fields added with Add() point at
 * strings owned elsewhere, which have to outlive the block; values made here, such as a printed
 * status code, are held in the block itself. Nv() gives the final array and refreshes the pointers
 * to held values, so it is called once the block is where it will stay.
 */
#include "rpc/http2/answer.h"

#include <cassert>

#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/percent_encoding.h"

namespace kelm::rpc::http2 {
namespace {

// Appends grpc-message with what is left of `max_list_bytes` once the
// block's fields and `after` are counted.
void AddGrpcMessage(HeaderBlock& block, std::string_view message, std::size_t after,
                    std::size_t max_list_bytes) {
  const std::size_t used = block.ListBytes() + after + ListBytes("grpc-message", "");
  std::string encoded;
  // `used` already counts an empty grpc-message, so the rest is room for its value. With 120 bytes
  // used out of 100 the room is 0; a plain subtraction would wrap to a huge number.
  AppendGrpcMessage(message, &encoded, max_list_bytes > used ? max_list_bytes - used : 0);
  block.AddHeld("grpc-message", std::move(encoded));
}

std::string_view View(const uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

nghttp2_nv& HeaderBlock::Slot() {
  if (size_ < kInline) return inline_[size_++];
  // Nv() returns one contiguous array, so the first overflow copies the inline fields across and
  // later fields go straight to the spill.
  if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
  spill_.emplace_back();
  ++size_;
  return spill_.back();
}

void HeaderBlock::Add(std::string_view name, std::string_view value) {
  Slot() = http2::Nv(name, value);
}

void HeaderBlock::AddHeld(std::string_view name, std::string value) {
  assert(held_count_ < held_.size());
  held_[held_count_] = std::move(value);
  // Noted before Slot() raises size_, so it is the index of this very field.
  held_at_[held_count_] = size_;
  // Pointed at by Nv(); the length counts already.
  Slot() = http2::Nv(name, held_[held_count_]);
  ++held_count_;
}

void HeaderBlock::AddAll(const Metadata& md) {
  for (const auto& [key, values] : md) {
    for (const auto& v : values) Add(key, v);
  }
}

std::span<const nghttp2_nv> HeaderBlock::Nv() {
  // Held strings may have moved with the block: point at where they are now.
  for (std::size_t i = 0; i < held_count_; ++i) {
    nghttp2_nv& nv = At(held_at_[i]);
    nv.value = reinterpret_cast<uint8_t*>(held_[i].data());
    nv.valuelen = held_[i].size();
  }
  return {spill_.empty() ? inline_.data() : spill_.data(), size_};
}

std::size_t HeaderBlock::ListBytes() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size_; ++i)
    n += http2::ListBytes(View(At(i).name, At(i).namelen), View(At(i).value, At(i).valuelen));
  return n;
}

std::vector<std::pair<std::string, std::string>> HeaderBlock::Fields() const {
  // Nv() writes pointers, so it runs on a copy and this block stays untouched.
  HeaderBlock copy = *this;
  std::vector<std::pair<std::string, std::string>> out;
  for (const nghttp2_nv& nv : copy.Nv()) {
    out.emplace_back(View(nv.name, nv.namelen), View(nv.value, nv.valuelen));
  }
  return out;
}

std::size_t ListBytes(const Metadata& md) {
  std::size_t n = 0;
  for (const auto& [key, values] : md) {
    // The key counts once per value, as AddAll sends one field for each.
    for (const auto& v : values) n += ListBytes(key, v);
  }
  return n;
}

HeaderBlock ResponseHead(std::string_view content_type) {
  HeaderBlock block;
  block.Add(":status", "200");
  block.Add("content-type", content_type);
  return block;
}

HeaderBlock SuccessTrailers(const Metadata& trailer) {
  HeaderBlock block;
  block.Add("grpc-status", "0");
  block.Add("grpc-message", "");
  block.AddAll(trailer);
  return block;
}

HeaderBlock TrailersOnly(std::string_view content_type, const Status& status,
                         const Metadata* trailer, std::size_t max_list_bytes) {
  HeaderBlock block;
  block.Add(":status", "200");
  block.Add("content-type", content_type);
  block.AddHeld("grpc-status", std::to_string(static_cast<int>(status.code())));
  // The trailer is counted before it is added, so the room given to the message already leaves
  // space for it.
  AddGrpcMessage(block, status.message(), trailer ? ListBytes(*trailer) : 0, max_list_bytes);
  if (trailer) block.AddAll(*trailer);
  return block;
}

HeaderBlock Refusal(const Refused& refused, std::size_t max_list_bytes) {
  if (refused.http_status == 200) {
    // The temporary Status may end with this statement: its message is encoded into a held string,
    // and the content type points into `refused`.
    return TrailersOnly(refused.content_type, Status(refused.code, refused.message), nullptr,
                        max_list_bytes);
  }
  HeaderBlock block;
  block.AddHeld(":status", std::to_string(refused.http_status));
  block.Add("content-type", refused.content_type);
  block.AddHeld("grpc-status", std::to_string(static_cast<int>(refused.code)));
  AddGrpcMessage(block, refused.message, 0, max_list_bytes);
  return block;
}

}  // namespace kelm::rpc::http2
