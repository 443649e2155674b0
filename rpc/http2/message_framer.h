// The gRPC length prefix, both ways. Reading: a unary call's request, its
// 5-byte prefix (flag byte, 32-bit big-endian length) and body, from DATA
// payloads as they arrive; one message is read, whatever follows is ignored.
// Writing: the prefix put in front of a message, for answers and the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kelm::rpc::http2 {

struct FramerResult {
  enum class Kind {
    kNeedMore,  // feed more data or the end of the stream
    kFailed,    // `status` is the call's outcome
    kMessage,   // MessageFramer::message() holds the body
  };
  Kind kind = Kind::kNeedMore;
  Status status;
};

class MessageFramer {
 public:
  static constexpr std::size_t kPrefixSize = 5;

  // The limit comes from TransportOptions::max_receive_message_bytes.
  explicit MessageFramer(uint32_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // One DATA payload. The size limit is checked as soon as the prefix is
  // complete, before any of the body arrives; the flag once the body is in.
  // After a final result, further data changes nothing.
  FramerResult Feed(std::string_view data);
  // The client ended its side: "EOF" before any byte, "unexpected EOF" inside
  // the prefix or body (both UNKNOWN).
  FramerResult End();

  // The other direction: `message` behind the prefix of an uncompressed
  // message, appended to `out`.
  static void AppendFramed(std::string_view message, std::string* out);
  // The prefix written over the first kPrefixSize bytes of `out`, for a
  // body of `size` bytes already behind them.
  static void WritePrefix(uint32_t size, char* out);

  // The body once Feed returned kMessage; it may be moved out.
  std::string& message() { return body_; }
  // A body at least this large is given its whole buffer at its first byte.
  static constexpr std::size_t kReserveWholeFrom = 256 * 1024;

  // Its buffer is a whole one, a block of its own that gives its pages back
  // to the system as it is freed (the server maps blocks that large apart).
  bool HeldApart() const { return body_.capacity() >= kReserveWholeFrom; }

  // Memory the message in progress holds. A whole buffer is mapped on its
  // own and its pages cost only once written: it counts what has arrived,
  // by the page, so announcing megabytes and sending a byte costs a page.
  std::size_t HeldBytes() const {
    if (body_.capacity() < kReserveWholeFrom) return prefix_len_ + body_.capacity();
    constexpr std::size_t kPage = 4096;
    return prefix_len_ + (body_.size() + kPage) / kPage * kPage;
  }

 private:
  FramerResult Finish();

  uint32_t max_message_bytes_;
  FramerResult result_;  // sticky once not kNeedMore
  char prefix_[kPrefixSize] = {};
  std::size_t prefix_len_ = 0;
  uint32_t length_ = 0;
  std::string body_;
};

}  // namespace kelm::rpc::http2
