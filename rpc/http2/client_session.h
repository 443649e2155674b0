// rpc::http2 -- one unary gRPC call over an HTTP/2 client session.
//
// Like the server's Session it has no socket: bytes from the server go in
// through Receive(), frames come out through FlushTo(). It owns the nghttp2
// client session, sends one request (HEADERS, then the length-prefixed
// message in DATA), collects the response headers, the one response message
// and the trailers, and turns them into the call's status. Connecting,
// waiting and deadlines are the caller's business (see rpc/client.h).
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/http2/message_framer.h"
#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/transport_options.h"
#include "rpc/http2/unary_call.h"
#include "rpc/metadata.h"

namespace kelm::rpc::http2 {

class ClientSession {
 public:
  explicit ClientSession(UnaryRequest request);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Queues the connection preface, our SETTINGS and the request; call once.
  Status Start();
  // Feeds bytes from the server. A failure is a connection error; the call
  // is then done with it. A protocol fault of the server's ends the call at
  // the next FlushTo, which writes our GOAWAY and fails.
  Status Receive(const uint8_t* data, std::size_t size);
  // The server closed the connection: a call still open ends UNAVAILABLE.
  void ReceiveEof();
  // Appends every queued frame to `out`.
  Status FlushTo(std::string* out);

  // True once the reply is final.
  bool done() const { return done_; }
  UnaryReply& reply() { return reply_; }

 private:
  friend struct ReceiveCallbacks<ClientSession>;

  // nghttp2 callbacks, forwarded one to one; none can fail.
  void OnBeginHeaders(const nghttp2_frame& frame);
  void OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  void OnFrameRecv(const nghttp2_frame& frame);
  void OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len);
  void OnStreamClose(int32_t stream_id, uint32_t error_code);
  void OnInvalidFrameRecv(const nghttp2_frame& frame, int error);
  // The request's message, for nghttp2's DATA frames.
  DataRead ReadData(int32_t stream_id, uint8_t* buf, std::size_t length, uint32_t* flags);
  // Every frame we queue goes through here with what nghttp2 said: a fatal
  // error ends the call. False then.
  bool Queued(int rv);

  // Why the response's first header block is not a gRPC answer, if it is not.
  std::optional<Status> JudgeHead() const;
  // The call's outcome once its stream has closed.
  Status FinalStatus(uint32_t error_code);
  void Finish(Status status);

  UnaryRequest request_;
  std::string body_;  // prefix + message, sent from body_sent_ on
  std::size_t body_sent_ = 0;
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
  int32_t stream_id_ = -1;

  int http_status_ = 0;           // ":status" of the response, 0 until seen
  Metadata* block_ = nullptr;     // the header block being received
  bool headers_seen_ = false;     // the response header block has begun
  bool ended_by_server_ = false;  // a frame with END_STREAM arrived
  bool trailers_seen_ = false;    // that frame was a header block
  MessageFramer framer_{TransportOptions::kDefaultMaxMessageBytes};
  bool have_message_ = false;
  std::optional<Status> local_failure_;  // we reset the stream for this reason
  int last_error_ = 0;                   // nghttp2's reason for the last invalid frame
  bool goaway_refused_ = false;          // a GOAWAY left our stream unprocessed
  uint32_t goaway_code_ = 0;

  bool done_ = false;
  UnaryReply reply_;
};

}  // namespace kelm::rpc::http2
