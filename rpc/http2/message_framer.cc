#include "rpc/http2/message_framer.h"

#include <algorithm>

namespace kelm::rpc::http2 {
namespace {

FramerResult Failed(Code code, std::string message) {
  return {FramerResult::Kind::kFailed, Status(code, std::move(message))};
}

}  // namespace

FramerResult MessageFramer::Feed(std::string_view data) {
  if (result_.kind != FramerResult::Kind::kNeedMore) return result_;
  if (prefix_len_ < kPrefixSize) {
    const std::size_t n = std::min(kPrefixSize - prefix_len_, data.size());
    std::copy_n(data.data(), n, prefix_ + prefix_len_);
    prefix_len_ += n;
    data.remove_prefix(n);
    if (prefix_len_ < kPrefixSize) return result_;
    const auto b = [this](int i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(prefix_[i]));
    };
    length_ = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
    if (length_ > max_message_bytes_) {
      result_ = Failed(Code::kResourceExhausted, "grpc: received message larger than max (" +
                                                     std::to_string(length_) + " vs. " +
                                                     std::to_string(max_message_bytes_) + ")");
      return result_;
    }
    // A prefix announces a length; it does not deliver it. Reserve only what
    // has arrived, so streams that announce 4 MiB and send nothing cost
    // nothing, and let the string grow as the body really comes in.
    body_.reserve(std::min<std::size_t>(length_, data.size()));
  }
  // A large body gets its whole buffer once it starts to arrive: one block
  // the allocator maps on its own, whose pages cost only as they are
  // written, and that goes back to the system whole when freed, where a
  // string growing by doubling would leave its smaller steps in the heap.
  if (length_ >= kReserveWholeFrom && body_.empty() && !data.empty()) body_.reserve(length_);
  const std::size_t want = length_ - body_.size();
  body_.append(data.data(), std::min(want, data.size()));
  if (body_.size() == length_) result_ = Finish();
  return result_;
}

void MessageFramer::WritePrefix(uint32_t size, char* out) {
  out[0] = '\0';  // not compressed
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(size >> (24 - 8 * i));
}

void MessageFramer::AppendFramed(std::string_view message, std::string* out) {
  const std::size_t at = out->size();
  out->resize(at + kPrefixSize);
  WritePrefix(static_cast<uint32_t>(message.size()), out->data() + at);
  out->append(message);
}

FramerResult MessageFramer::Finish() {
  const auto flag = static_cast<unsigned char>(prefix_[0]);
  if (flag == 0) return {FramerResult::Kind::kMessage, Status::Ok()};
  body_.clear();
  // Only the identity encoding is admitted, so a compressed message is never readable.
  if (flag == 1)
    return Failed(Code::kInternal, "grpc: compressed flag set with identity or empty encoding");
  return Failed(Code::kInternal,
                "grpc: received unexpected payload format " + std::to_string(flag));
}

FramerResult MessageFramer::End() {
  if (result_.kind != FramerResult::Kind::kNeedMore) return result_;
  result_ = Failed(Code::kUnknown, prefix_len_ == 0 ? "EOF" : "unexpected EOF");
  return result_;
}

}  // namespace kelm::rpc::http2
