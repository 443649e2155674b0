// A raw HTTP/2 client for frame-level tests of the server on loopback.
//
// It does only what a test tells it: frames are built byte for byte (so a
// test can send what no well-behaved client would; h2_frames.h), nothing is
// ACKed unless asked, and every read has a deadline so a silent server fails
// a test instead of hanging it. HPACK state lives per connection, as in the
// protocol: the client owns one encoder for what it sends and one decoder
// that sees every header block it reads, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test/support/h2_frames.h"

namespace kelm::test {

// What ReadStream (or an in-memory test) saw of one stream.
struct CallResult {
  std::vector<Frame> frames;  // this stream's frames, in order
  // Stream-0 frames read meanwhile (SETTINGS, PING, GOAWAY...).
  std::vector<Frame> connection_frames;
  // The first header block, unless it ended the stream; the block that ended
  // the stream goes to `trailers` (so a trailers-only answer has no headers).
  HeaderFields headers;
  HeaderFields trailers;
  std::string data;    // DATA payloads joined, padding removed
  bool ended = false;  // END_STREAM or RST_STREAM seen
  bool rst = false;
  uint32_t rst_code = 0;
  bool closed = false;     // the connection ended first
  bool timed_out = false;  // the deadline passed first

  // Takes the stream's next frame, in order, into the fields above.
  void Add(Frame f);
  // Add()'s place in the stream: a header block seen, the one in progress ends it.
  bool seen_block_ = false;
  bool block_ends_stream_ = false;
};

class H2Client {
 public:
  H2Client();
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Plain TCP connect (no-delay on). False on failure.
  bool Connect(uint16_t port, const std::string& host = "127.0.0.1");
  // Writes all bytes. Waits at most send_timeout for a server that does not
  // read; false on error or timeout. Never raises SIGPIPE.
  bool Send(std::string_view bytes);
  // Half-close (FIN) or full close of our side.
  void ShutdownWrite();
  void Close();

  // The next frame; nullopt on timeout or when the connection ended (see
  // closed()). Frames ReadStream put aside for other streams come first.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  // True when the peer closed (EOF or reset) within the timeout; whatever
  // arrives before that is discarded.
  bool WaitClosed(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }

  // Preface + empty SETTINGS, then reads until the server's SETTINGS and ACKs
  // it. False when it does not come within `timeout`. Frames read before it
  // stay queued for ReadFrame; the server's SETTINGS is kept in
  // server_settings().
  bool Handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::optional<Frame>& server_settings() const { return server_settings_; }

  // HEADERS with this connection's encoder. The block must fit one frame
  // (16384 bytes by default); use HeaderBlockFrames otherwise.
  std::string HeadersFrame(uint32_t stream, const HeaderFields& fields, bool end_stream,
                           bool end_headers = true);
  // HEADERS followed by as many CONTINUATION frames as the block needs.
  std::string HeaderBlockFrames(uint32_t stream, const HeaderFields& fields, bool end_stream,
                                std::size_t max_fragment = 16384);
  // The encoded block alone, to be split by the test.
  std::string EncodeHeaders(const HeaderFields& fields) { return encoder_.Encode(fields); }
  // The fields of a header block read by this client: the whole block on the
  // frame carrying END_HEADERS (CONTINUATIONs joined), empty on others.
  HeaderFields DecodeHeaders(const Frame& frame) const { return frame.fields; }
  bool hpack_failed() const { return reader_.hpack_failed(); }

  // Reads until `stream` ends (END_STREAM or RST_STREAM), the connection
  // ends, or the timeout passes. Frames of other streams are queued for later
  // reads.
  CallResult ReadStream(uint32_t stream, std::chrono::milliseconds timeout);

  // Off by default: the client ACKs only what a test sends. When on, every
  // read that meets a server SETTINGS / PING (not an ACK) answers it at once.
  void set_auto_ack_settings(bool on) { auto_ack_settings_ = on; }
  void set_auto_ack_pings(bool on) { auto_ack_pings_ = on; }
  void set_send_timeout(std::chrono::milliseconds t) { send_timeout_ = t; }

  int fd() const { return fd_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // The next frame from the socket (not the queue), waiting until `deadline`.
  std::optional<Frame> ReadFromSocket(Deadline deadline);
  std::optional<Frame> ReadUntil(Deadline deadline);
  void AutoAck(const Frame& frame);

  int fd_ = -1;
  bool closed_ = false;
  FrameReader reader_;
  HpackEncoder encoder_;
  std::deque<Frame> queued_;
  std::optional<Frame> server_settings_;
  bool auto_ack_settings_ = false;
  bool auto_ack_pings_ = false;
  std::chrono::milliseconds send_timeout_ = std::chrono::seconds(10);
};

}  // namespace kelm::test
