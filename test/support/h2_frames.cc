/*
 * Builds HTTP/2 frames as byte strings and cuts received bytes back into frames, with nghttp2
 * doing the HPACK work. The typed builders all go through RawFrame, which adds the 9-byte header.
 * In the other direction FrameReader::Next splits its buffer, passes header fragments to the
 * connection's decoder and puts the decoded fields on the frame that ends the block; Frame's
 * accessors then interpret the payload on request. Encoder and decoder each keep a dynamic table,
 * so blocks must be encoded in the order they are sent and decoded in the order they arrive.
 */
#include "test/support/h2_frames.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace kelm::test {
namespace {

// Network byte order, high byte first: 16384 is 0x4000 and goes out as 40 00.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Reads n big-endian bytes, at most 4 if none are to be shifted out. It checks no bounds, so
// callers test the size first. The cast to uint8_t stops a byte such as 0x80 from being
// sign-extended over the higher bits.
uint32_t Get(std::string_view s, std::size_t at, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Support code must not fail quietly: a broken encoder would make every
// later test result meaningless.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "h2_client: %s\n", what);
  std::abort();
}

}  // namespace

// --- Frame ---

std::vector<std::pair<uint16_t, uint32_t>> Frame::Settings() const {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  // Each entry is a 2-byte id and a 4-byte value. An incomplete tail is left out, so 13 bytes give
  // two entries; repeated ids are kept in wire order.
  for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
    out.emplace_back(static_cast<uint16_t>(Get(payload, at, 2)), Get(payload, at + 2, 4));
  }
  return out;
}

uint32_t Frame::ErrorCode() const {
  // In GOAWAY the code follows the 4-byte last stream id; in RST_STREAM it is the whole payload. A
  // payload too short to hold it yields 0, which is also NO_ERROR, so check the size where the
  // difference matters.
  const std::size_t at = type == kGoaway ? 4 : 0;
  return payload.size() >= at + 4 ? Get(payload, at, 4) : 0;
}

uint32_t Frame::GoawayLastStream() const {
  return payload.size() >= 4 ? Get(payload, 0, 4) & 0x7fffffffu : 0;
}

std::string_view Frame::GoawayDebug() const {
  // The text starts after two 4-byte numbers. The view points into this frame's payload and must
  // not outlive it.
  return payload.size() > 8 ? std::string_view(payload).substr(8) : std::string_view();
}

uint32_t Frame::WindowIncrement() const {
  // The top bit is reserved and masked off. A short payload gives 0, the same as a frame that
  // really carries 0.
  return payload.size() >= 4 ? Get(payload, 0, 4) & 0x7fffffffu : 0;
}

std::string_view Frame::Data() const {
  std::string_view p = payload;
  if (!Has(kFlagPadded)) return p;
  // The pad length byte and the padding must both fit. With 8 bytes and a pad length of 3, the
  // data is the 8 - 1 - 3 = 4 bytes after the first; a pad length of 8 would not fit and gives an
  // empty view.
  if (p.empty() || 1u + static_cast<uint8_t>(p[0]) > p.size()) return {};
  return p.substr(1, p.size() - 1 - static_cast<uint8_t>(p[0]));
}

std::string_view Frame::HeaderBlock() const {
  std::string_view p = payload;
  // CONTINUATION has neither padding nor priority fields, so its payload is taken whole whatever
  // its flags say.
  if (type == kContinuation) return p;
  std::size_t skip = 0;
  std::size_t pad = 0;
  if (Has(kFlagPadded)) {
    if (p.empty()) return {};
    pad = static_cast<uint8_t>(p[0]);
    skip = 1;
  }
  // Priority is a 4-byte stream dependency and a 1-byte weight. It comes after the pad length
  // byte, hence the addition to skip.
  if (type == kHeaders && Has(kFlagPriority)) skip += 5;
  // PUSH_PROMISE puts the 4-byte promised stream id before the block.
  if (type == kPushPromise) skip += 4;
  // Padding larger than what is left gives an empty block, and also keeps the subtraction below
  // from wrapping.
  if (skip + pad > p.size()) return {};
  return p.substr(skip, p.size() - skip - pad);
}

std::array<uint8_t, 8> Frame::PingData() const {
  std::array<uint8_t, 8> out{};
  // A payload shorter than 8 bytes leaves the rest at zero; a longer one is cut.
  for (std::size_t i = 0; i < out.size() && i < payload.size(); ++i) {
    out[i] = static_cast<uint8_t>(payload[i]);
  }
  return out;
}

// --- Frame builder ---

std::string FrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  std::string out;
  // The length field is 24 bits: this byte, then the low 16 bits. 16384 becomes 00 40 00, and bits
  // above the 24th are dropped.
  out.push_back(static_cast<char>(length >> 16));
  Put16(&out, static_cast<uint16_t>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  Put32(&out, stream);  // as given, reserved bit included
  return out;
}

// Takes type, flags and stream as given and checks no combination, which lets a test build frames
// the protocol forbids. Only the length is derived, from the payload.
std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out = FrameHeader(static_cast<uint32_t>(payload.size()), type, flags, stream);
  out.append(payload);
  return out;
}

std::string SettingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& settings, bool ack) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    Put16(&payload, id);
    Put32(&payload, value);
  }
  return RawFrame(kSettings, ack ? kFlagAck : 0, 0, payload);
}

std::string HeadersFrameFromBlock(uint32_t stream, std::string_view block, bool end_stream,
                                  bool end_headers) {
  // Neither padding nor priority can be asked for here. Without END_HEADERS the caller has to send
  // the rest of the block with ContinuationFrame.
  const uint8_t flags = (end_stream ? kFlagEndStream : 0) | (end_headers ? kFlagEndHeaders : 0);
  return RawFrame(kHeaders, flags, stream, block);
}

std::string ContinuationFrame(uint32_t stream, std::string_view block, bool end_headers) {
  return RawFrame(kContinuation, end_headers ? kFlagEndHeaders : 0, stream, block);
}

std::string DataFrame(uint32_t stream, std::string_view bytes, bool end_stream) {
  return RawFrame(kData, end_stream ? kFlagEndStream : 0, stream, bytes);
}

std::string PingFrame(const std::array<uint8_t, 8>& data, bool ack) {
  return RawFrame(kPing, ack ? kFlagAck : 0, 0,
                  std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string RstStreamFrame(uint32_t stream, uint32_t code) {
  std::string payload;
  Put32(&payload, code);
  return RawFrame(kRstStream, 0, stream, payload);
}

std::string WindowUpdateFrame(uint32_t stream, uint32_t increment) {
  std::string payload;
  // Written unmasked, so a test can set the reserved top bit: 0x80000010 goes out whole and
  // WindowIncrement() reads it back as 0x10.
  Put32(&payload, increment);
  return RawFrame(kWindowUpdate, 0, stream, payload);
}

std::string GoawayFrame(uint32_t last_stream, uint32_t code, std::string_view debug) {
  std::string payload;
  Put32(&payload, last_stream);
  Put32(&payload, code);
  payload.append(debug);
  return RawFrame(kGoaway, 0, 0, payload);
}

// The prefix is one flag byte and a 4-byte length, so "abc" becomes 00 00000003 616263. The flag
// only labels the message; the body is never compressed here.
std::string GrpcMessage(std::string_view body, uint8_t flag) {
  std::string out(1, static_cast<char>(flag));
  Put32(&out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

// Succeeds only when the data ends exactly on a message boundary: an incomplete tail discards the
// messages before it too. The flag byte is skipped and not reported.
std::optional<std::vector<std::string>> ParseGrpcMessages(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    if (data.size() < 5) return std::nullopt;
    const uint32_t length = Get(data, 1, 4);
    // The size check above keeps this subtraction from wrapping.
    if (data.size() - 5 < length) return std::nullopt;
    out.emplace_back(data.substr(5, length));
    data.remove_prefix(5 + length);
  }
  return out;
}

// Works on its own copy, so shared base requests stay unchanged. Only the first field of that name
// is replaced, in its place; a missing one is added at the end, which matters for pseudo-headers,
// as they must precede regular fields.
HeaderFields SetField(HeaderFields fields, const std::string& name, std::string value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = std::move(value);
      return fields;
    }
  }
  fields.emplace_back(name, std::move(value));
  return fields;
}

HeaderFields DropField(HeaderFields fields, const std::string& name) {
  // Removes all fields of that name, unlike SetField, which touches only the first.
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  return fields;
}

HeaderFields AddFields(HeaderFields fields, const HeaderFields& extra) {
  // Appends without looking for equal names, so it can produce repeated fields.
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Returns a copy of the first match. nullopt means the field is absent; a field that is present
// but empty gives an empty string.
std::optional<std::string> FindField(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// --- Frames as text ---

std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    // The backslash is escaped as well, so a literal \x0a in the input cannot be mistaken for an
    // escaped newline.
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

std::string ErrorName(uint32_t code) {
  static constexpr std::array<const char*, 14> kNames = {"NO_ERROR",
                                                         "PROTOCOL_ERROR",
                                                         "INTERNAL_ERROR",
                                                         "FLOW_CONTROL_ERROR",
                                                         "SETTINGS_TIMEOUT",
                                                         "STREAM_CLOSED",
                                                         "FRAME_SIZE_ERROR",
                                                         "REFUSED_STREAM",
                                                         "CANCEL",
                                                         "COMPRESSION_ERROR",
                                                         "CONNECT_ERROR",
                                                         "ENHANCE_YOUR_CALM",
                                                         "INADEQUATE_SECURITY",
                                                         "HTTP_1_1_REQUIRED"};
  // The code is the index, so the order of the names is fixed: 8 gives CANCEL, and 14, one past
  // the end, gives "error 14".
  return code < kNames.size() ? kNames[code] : "error " + std::to_string(code);
}

std::string SettingName(uint16_t id) {
  static constexpr std::array<const char*, 7> kNames = {"",
                                                        "HEADER_TABLE_SIZE",
                                                        "ENABLE_PUSH",
                                                        "MAX_CONCURRENT_STREAMS",
                                                        "INITIAL_WINDOW_SIZE",
                                                        "MAX_FRAME_SIZE",
                                                        "MAX_HEADER_LIST_SIZE"};
  // Setting ids start at 1. Slot 0 only keeps index and id equal, and id 0 is printed as "setting
  // 0".
  return id > 0 && id < kNames.size() ? kNames[id] : "setting " + std::to_string(id);
}

std::string Describe(const Frame& f) {
  const std::string stream = " " + std::to_string(f.stream_id);
  const std::string end = f.end_stream() ? " END_STREAM" : "";
  switch (f.type) {
    case kSettings: {
      if (f.ack()) return "SETTINGS ACK";
      std::string out = "SETTINGS";
      for (const auto& [id, value] : f.Settings()) {
        out += " " + SettingName(id) + "=" + std::to_string(value);
      }
      return out;
    }
    case kPing: {
      std::string out = f.ack() ? "PING ACK" : "PING";
      if (f.payload != std::string(8, '\0')) out += " " + Escaped(f.payload);
      return out;
    }
    case kHeaders:
    case kContinuation: {
      std::string out = (f.type == kHeaders ? "HEADERS" : "CONTINUATION") + stream + end;
      // Fields are attached only to the frame with END_HEADERS, so an earlier one has none to
      // print.
      if (!f.end_headers()) return out + " (the block goes on)";
      out += " {";
      for (std::size_t i = 0; i < f.fields.size(); ++i) {
        const auto& [name, value] = f.fields[i];
        // An empty value is printed as a pair of quotes so that it stays visible.
        out += (i == 0 ? "" : ", ") + name + ": " + (value.empty() ? "\"\"" : Escaped(value));
      }
      return out + "}";
    }
    case kData:
      // The size is counted without padding. Up to 64 bytes are printed in full, while 65 become
      // "(65 bytes)".
      return "DATA" + stream + end + " " +
             (f.Data().size() <= 64 ? Escaped(f.Data())
                                    : "(" + std::to_string(f.Data().size()) + " bytes)");
    case kRstStream:
      return "RST_STREAM" + stream + " " + ErrorName(f.ErrorCode());
    case kGoaway: {
      std::string out =
          "GOAWAY " + std::to_string(f.GoawayLastStream()) + " " + ErrorName(f.ErrorCode());
      if (!f.GoawayDebug().empty()) out += " " + Escaped(f.GoawayDebug());
      return out;
    }
    case kWindowUpdate:
      return "WINDOW_UPDATE" + stream + " +" + std::to_string(f.WindowIncrement());
    default:
      return "frame type " + std::to_string(f.type) + stream;
  }
}

// --- HPACK ---

namespace {

nghttp2_hd_deflater* NewDeflater() {
  nghttp2_hd_deflater* d = nullptr;
  // 4096 bytes is HTTP/2's initial dynamic table size, which a peer assumes until settings change
  // it.
  if (nghttp2_hd_deflate_new(&d, 4096) != 0) Die("nghttp2_hd_deflate_new failed");
  return d;
}

nghttp2_hd_inflater* NewInflater() {
  nghttp2_hd_inflater* i = nullptr;
  if (nghttp2_hd_inflate_new(&i) != 0) Die("nghttp2_hd_inflate_new failed");
  return i;
}

}  // namespace

HpackEncoder::HpackEncoder() : deflater_(NewDeflater(), nghttp2_hd_deflate_del) {}

std::string HpackEncoder::Encode(const HeaderFields& fields) {
  // The entries point into `fields` without copying, so they are valid only while it is alive and
  // unchanged, which holds for this call.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // nghttp2 takes non-const pointers but only reads through them.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // Allocates nghttp2's upper bound for these fields, then shrinks to the length actually written.
  std::string out(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
  // This also updates the dynamic table. A block that is encoded but never sent, or sent out of
  // order, leaves the peer's table different from this one.
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<uint8_t*>(out.data()),
                                          out.size(), nva.data(), nva.size());
  if (n < 0) Die("nghttp2_hd_deflate_hd failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

HpackDecoder::HpackDecoder() : inflater_(NewInflater(), nghttp2_hd_inflate_del) {}

bool HpackDecoder::Feed(std::string_view fragment, bool end_of_block, HeaderFields* out) {
  // Failure is permanent: after a broken block the table no longer matches the sender's, so later
  // blocks could decode to wrong fields.
  if (failed_) return false;
  auto* in = reinterpret_cast<const uint8_t*>(fragment.data());
  std::size_t left = fragment.size();
  // One inflate call yields at most one field and may stop before the input is used up, so the
  // loop goes on until the block or the fragment is done.
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t n =
        nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, end_of_block ? 1 : 0);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Copied at once because nghttp2 owns these buffers and may reuse them on the next call.
      out->emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                        std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Readies the inflater for the next block on the connection; the dynamic table is kept.
      nghttp2_hd_inflate_end_headers(inflater_.get());
      // Input left over after the block's end counts as a failure.
      failed_ = left != 0;
      return !failed_;
    }
    // The fragment is used up and the block goes on in the next call. After an emitted field the
    // loop runs again even with no input left, because nghttp2 may still have to report the end of
    // the block.
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return true;
  }
}

void HpackDecoder::set_max_table_size(std::size_t bytes) {
  if (nghttp2_hd_inflate_change_table_size(inflater_.get(), bytes) != 0) {
    Die("nghttp2_hd_inflate_change_table_size failed");
  }
}

// --- FrameReader ---

std::optional<Frame> FrameReader::Next() {
  // Bytes before consumed_ belong to frames already returned and are skipped here until the buffer
  // is compacted.
  std::string_view rest = std::string_view(buffer_).substr(consumed_);
  if (rest.size() < kFrameHeaderBytes) return std::nullopt;
  const uint32_t length = Get(rest, 0, 3);
  // Nothing is consumed until the frame is complete, so calling again after more bytes arrive
  // starts from the same header. A PING with 8 bytes of payload needs 17 in the buffer.
  if (rest.size() < kFrameHeaderBytes + length) return std::nullopt;

  Frame f;
  f.length = length;
  f.type = static_cast<uint8_t>(rest[3]);
  f.flags = static_cast<uint8_t>(rest[4]);
  f.stream_id = Get(rest, 5, 4) & 0x7fffffffu;
  f.reserved_bit = (static_cast<uint8_t>(rest[5]) & 0x80) != 0;
  // A copy, so the frame stays valid when the buffer changes. `rest` dangles after the erase below
  // and must not be used past that point.
  f.payload = std::string(rest.substr(kFrameHeaderBytes, length));
  consumed_ += kFrameHeaderBytes + length;
  // Compact now and then rather than on every frame: bulk reads stay linear.
  if (consumed_ == buffer_.size() || consumed_ > (1u << 20)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }

  if (f.type == kHeaders || f.type == kContinuation || f.type == kPushPromise) {
    // Runs for each header fragment on whatever stream, since they all share one table; skipping a
    // block would spoil the later ones. Fields collect in block_ across calls. On failure the
    // frame is still returned and only hpack_failed_ records it.
    if (!decoder_.Feed(f.HeaderBlock(), f.end_headers(), &block_)) hpack_failed_ = true;
    if (f.end_headers()) {
      f.fields = std::move(block_);
      // A moved-from vector has no guaranteed content, so it is emptied before the next block
      // appends to it.
      block_.clear();
    }
  }
  return f;
}

}  // namespace kelm::test
