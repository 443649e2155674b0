// HTTP/2 on the wire for frame-level tests, with no socket: frames built byte
// for byte (so a test can send what no well-behaved client would), their
// typed views, HPACK through nghttp2, and a reader that cuts bytes into frames
// and decodes every header block in order, as one connection would.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kFrameHeaderBytes = 9;
// Exactly what the server sends first: SETTINGS with MAX_FRAME_SIZE 16384.
inline const std::string kServerSettings(
    "\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00", 15);

enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

enum FrameFlag : uint8_t {
  kFlagEndStream = 0x1,
  kFlagAck = 0x1,
  kFlagEndHeaders = 0x4,
  kFlagPadded = 0x8,
  kFlagPriority = 0x20,
};

enum SettingId : uint16_t {
  kSettingsHeaderTableSize = 0x1,
  kSettingsEnablePush = 0x2,
  kSettingsMaxConcurrentStreams = 0x3,
  kSettingsInitialWindowSize = 0x4,
  kSettingsMaxFrameSize = 0x5,
  kSettingsMaxHeaderListSize = 0x6,
};

enum ErrorCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHttp11Required = 0xd,
};

struct Frame {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  bool reserved_bit = false;  // the bit above the stream id, which no sender sets
  std::string payload;
  // On the frame that ends a header block (END_HEADERS), the whole block's
  // fields; empty on every other frame. Filled by FrameReader.
  HeaderFields fields;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
  bool end_stream() const { return (type == kData || type == kHeaders) && Has(kFlagEndStream); }
  bool end_headers() const {
    return (type == kHeaders || type == kContinuation || type == kPushPromise) &&
           Has(kFlagEndHeaders);
  }
  bool ack() const { return (type == kSettings || type == kPing) && Has(kFlagAck); }

  // Typed views of the payload; a payload too short for its type reads as
  // zeros / empty, so a test checks values rather than crashing.
  std::vector<std::pair<uint16_t, uint32_t>> Settings() const;
  uint32_t ErrorCode() const;         // RST_STREAM, GOAWAY
  uint32_t GoawayLastStream() const;  // GOAWAY
  std::string_view GoawayDebug() const;
  uint32_t WindowIncrement() const;  // WINDOW_UPDATE
  std::string_view Data() const;     // DATA without padding
  // The header block fragment: HEADERS without padding and priority,
  // PUSH_PROMISE without padding and promised stream, CONTINUATION whole.
  std::string_view HeaderBlock() const;
  std::array<uint8_t, 8> PingData() const;
};

// --- Frame builder: exact bytes on the wire. ---

std::string FrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream);
// Any frame, the length taken from the payload.
std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string SettingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& settings,
                          bool ack = false);
// A HEADERS frame around an already encoded block (or a fragment of one).
std::string HeadersFrameFromBlock(uint32_t stream, std::string_view block, bool end_stream,
                                  bool end_headers = true);
std::string ContinuationFrame(uint32_t stream, std::string_view block, bool end_headers);
std::string DataFrame(uint32_t stream, std::string_view bytes, bool end_stream);
std::string PingFrame(const std::array<uint8_t, 8>& data, bool ack = false);
std::string RstStreamFrame(uint32_t stream, uint32_t code);
std::string WindowUpdateFrame(uint32_t stream, uint32_t increment);
std::string GoawayFrame(uint32_t last_stream, uint32_t code, std::string_view debug = {});
// A gRPC length-prefixed message: flag byte, 4-byte big-endian length, body.
std::string GrpcMessage(std::string_view body, uint8_t flag = 0);
// Splits DATA bytes into gRPC messages (bodies only); nullopt when the bytes
// do not end on a message boundary.
std::optional<std::vector<std::string>> ParseGrpcMessages(std::string_view data);

// The first value of `name`, if present.
std::optional<std::string> FindField(const HeaderFields& fields, std::string_view name);
// Header lists edited for a test: the first field of that name replaced (or one appended),
// every field of that name dropped, more fields appended.
HeaderFields SetField(HeaderFields fields, const std::string& name, std::string value);
HeaderFields DropField(HeaderFields fields, const std::string& name);
HeaderFields AddFields(HeaderFields fields, const HeaderFields& extra);

// --- Frames as text, one line each: what a test compares and a failure shows. ---

// Printable ASCII as it is, every other byte (and the backslash) as \xNN.
std::string Escaped(std::string_view bytes);
// "PROTOCOL_ERROR", "ENHANCE_YOUR_CALM"...; "error 99" past the known codes.
std::string ErrorName(uint32_t code);
// "MAX_FRAME_SIZE"...; "setting 99" past the known ids.
std::string SettingName(uint16_t id);
// "HEADERS 1 END_STREAM {:status: 200, ...}", "RST_STREAM 7 REFUSED_STREAM",
// "GOAWAY 5 ENHANCE_YOUR_CALM too_many_pings" and so on.
std::string Describe(const Frame& f);

// HPACK via nghttp2. One of each per connection: the dynamic table is state.
class HpackEncoder {
 public:
  HpackEncoder();
  // Fields go out in the order given, names as given (no lower-casing), so
  // tests can send what a careful encoder would refuse.
  std::string Encode(const HeaderFields& fields);

 private:
  std::unique_ptr<nghttp2_hd_deflater, void (*)(nghttp2_hd_deflater*)> deflater_;
};

class HpackDecoder {
 public:
  HpackDecoder();
  // Feeds one fragment of a header block; appends the fields it completes to
  // `out`. `end_of_block` on the last fragment. False once decoding failed,
  // bytes after the block's end included.
  bool Feed(std::string_view fragment, bool end_of_block, HeaderFields* out);
  // The largest dynamic table the peer's encoder may ask for (4096 unless
  // our SETTINGS announced more).
  void set_max_table_size(std::size_t bytes);

 private:
  std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> inflater_;
  bool failed_ = false;
};

// Cuts a byte stream into frames and decodes every header block in order.
class FrameReader {
 public:
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete frame, if all of its bytes are in.
  std::optional<Frame> Next();
  bool hpack_failed() const { return hpack_failed_; }
  void set_max_table_size(std::size_t bytes) { decoder_.set_max_table_size(bytes); }
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ already cut into frames
  HpackDecoder decoder_;
  HeaderFields block_;  // fields of the header block in progress
  bool hpack_failed_ = false;
};

}  // namespace kelm::test
