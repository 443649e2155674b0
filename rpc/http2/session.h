// rpc::http2 -- gRPC over one HTTP/2 server session.
//
// The session does no I/O and reads no clock: bytes and the time go in
// through Receive() and OnTimer(), frames come out through FlushTo(), and
// NextDeadline() says when OnTimer() is due. It owns the nghttp2 session,
// turns nghttp2's callbacks into member calls, keeps one Call per stream,
// admits calls, frames the request message and hands it to the CallHandler,
// then answers. Its timers (set-up, keepalive, the GOAWAY delay, call
// deadlines) are times it keeps; the connection runs one timer for them.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "rpc/call_context.h"
#include "rpc/http2/admission.h"
#include "rpc/http2/bdp_estimator.h"
#include "rpc/http2/call_table.h"
#include "rpc/http2/connection_limits.h"
#include "rpc/http2/frame_cursor.h"
#include "rpc/http2/memory_account.h"
#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {

template <class S>
struct ReceiveCallbacks;

class Call;

// The server's side of a call: which methods exist and how one runs.
class CallHandler : public MethodRegistry {
 public:
  // Runs an admitted call. On success `response` holds the length-prefixed
  // response message; otherwise the returned status is the call's outcome.
  virtual Status Invoke(const Admitted& call, CallContext& ctx, std::string_view request,
                        std::string* response) = 0;
};

class Session {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Session(const TransportOptions& options, CallHandler& handler, MemoryBudget& budget);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues our SETTINGS frame and starts the set-up deadline; call once,
  // before anything else.
  Status Start(TimePoint now);
  // Feeds bytes that arrived at `now`, one slice of them (at most
  // max_frames_per_slice frames and max_bytes_per_slice bytes, header bytes
  // stored included), and sets `consumed` to how many were taken: to be
  // given again from there. What was taken is acted on as far as it goes (a
  // call it completes is answered), never left waiting for more input. A
  // failure means: close the connection now, without flushing (bad preface
  // or first frame, or a fatal session error).
  Status Receive(const uint8_t* data, std::size_t size, TimePoint now, std::size_t* consumed);
  // When OnTimer() is next due; TimePoint::max() when nothing is.
  TimePoint NextDeadline() const;
  // Runs what is due at `now`: call deadlines, the keepalive PING. A
  // failure means: close the connection now (set-up or keepalive timed
  // out, or the GOAWAY delay ran out).
  Status OnTimer(TimePoint now);
  // Appends queued frames to `out` until it holds at least `soft_max` bytes
  // or nothing is left. Calls that these frames finish are let go by
  // ReleaseClosedCalls() or the next Receive(): the connection writes the
  // bytes first, so freeing the calls is not on the answers' way out.
  Status FlushTo(std::string* out, std::size_t soft_max);
  // True when NextDeadline() may have moved earlier: the first spare call
  // starts the wait to trim them. FlushTo() never moves it earlier.
  bool ReleaseClosedCalls();

  // Nothing more to read or to write, and no GOAWAY delay is running.
  bool Ended() const;
  std::size_t OutboundQueueSize() const;
  // Bytes held by calls answered but not yet sent (response and request head).
  std::size_t PendingAnswerBytes() const { return calls_.pending_answer_bytes(); }

  // Why the session is ending: the first failure it met (OK while none).
  const Status& failure() const { return failure_; }

  // While set, new streams are refused with REFUSED_STREAM.
  void set_refuse_new_calls(bool on) { refuse_new_calls_ = on; }

  // The server's budget picked this connection to shed, at `now`: while the
  // server is still over it, its largest calls that have not run are reset
  // with REFUSED_STREAM until they held what the budget asked for, against
  // the shed budget. The resets may end in a
  // GOAWAY, which moves NextDeadline() earlier.
  void ShedForBudget(TimePoint now);

  // What this connection holds for its client.
  ConnectionAccount& account() { return account_; }
  const ConnectionAccount& account() const { return account_; }

 private:
  struct Callbacks;
  friend struct Callbacks;
  friend struct ReceiveCallbacks<Session>;

  // nghttp2 callbacks, forwarded one to one.
  int OnBeginFrame(const nghttp2_frame_hd& hd);
  int OnBeginHeaders(const nghttp2_frame& frame);
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame& frame);
  int OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len);
  int OnStreamClose(int32_t stream_id, uint32_t error_code);
  int OnFrameSend(const nghttp2_frame& frame);
  int OnInvalidFrameRecv(const nghttp2_frame& frame);
  int OnFrameNotSend(const nghttp2_frame& frame, int error);
  ssize_t ReadResponse(int32_t stream_id, uint8_t* buf, std::size_t length, uint32_t* flags);
  static ssize_t ReadResponseCallback(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                                      size_t length, uint32_t* flags, nghttp2_data_source* source,
                                      void* user_data);

  Call* FindCall(int32_t stream_id) const;
  // Gives the stream its call (or none); FindCall() answers from then on.
  void SetCall(int32_t stream_id, Call* call);
  // The first failure sticks; Fail() also tells nghttp2 to end the session.
  void Keep(Status s);
  int Fail(Status s);
  // Takes what nghttp2 said to a frame we queued. A fatal error (out of
  // memory, or a client flooding it with frames to acknowledge) means a frame
  // the client is owed is lost, so a stream would hang: the connection ends
  // at the next flush. False then.
  bool Queued(int rv);
  // Resets the calls holding the most, which never ran their handler, until
  // the connection is within its memory again.
  void ShedUntilWithinMemory();
  // Resets the largest calls that have not run until they held `bytes`;
  // false when there was none.
  bool ShedLargest(std::size_t bytes);
  void SpendShedToken();
  // Resets the calls that have not run and arrive too slowly; when the next
  // such check is due.
  void CheckRequestRates();
  void OnRequestHeadersDone(Call& call);
  void OnPing(const nghttp2_frame& frame);
  // A DATA frame (or the client's trailers) has been taken in whole.
  void OnRequestData(Call& call, bool end_stream);
  void Dispatch(Call& call, std::string_view request);

  // Outcomes.
  void SubmitRefusal(Call& call, Refused refused);
  void SubmitTrailersOnly(Call& call, const Status& status);
  void SubmitSuccess(Call& call);
  // The header list size an answer may take.
  std::size_t MaxAnswerListBytes() const;
  // Does what a breached limit asks; the return is for nghttp2.
  int Enforce(Breach breach);
  // GOAWAY ENHANCE_YOUR_CALM for an abusive client; the connection ends soon.
  void GoAway(std::string_view debug, Status why);
  // RST_STREAM with an error code, against the reset budget.
  void ResetStream(int32_t stream_id, uint32_t error_code);
  void SpendResetToken();

  const TransportOptions& options_;
  CallHandler& handler_;
  // Declared before the nghttp2 session, whose memory it counts to the end.
  ConnectionAccount account_;
  struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;

  Status failure_;
  // Set-up until the client's first SETTINGS, then open; draining once our
  // GOAWAY ENHANCE_YOUR_CALM has gone, until `phase_ends_`.
  enum class Phase : uint8_t { kSetup, kOpen, kDraining };
  void SetPhase(Phase next, TimePoint ends);
  Phase phase_ = Phase::kSetup;
  TimePoint phase_ends_ = TimePoint::max();  // set-up deadline, then GOAWAY delay
  // The time of the input or timer being handled.
  TimePoint now_{};
  TimePoint last_received_{};
  bool keepalive_ping_outstanding_ = false;
  TimePoint keepalive_ping_sent_{};
  SetupCheck setup_;
  bool goaway_sent_ = false;
  // Guards against re-entering nghttp2 from its own callbacks.
  bool in_nghttp2_ = false;
  // The connection ends at the next flush (Queued(), an abort in Enforce()).
  bool close_now_ = false;
  bool refuse_new_calls_ = false;
  bool input_closed_ = false;  // after a flood: the rest is dropped
  FrameCursor cursor_;
  // Header bytes stored during the current slice; past max_bytes_per_slice
  // nghttp2 is paused, and the rest of the input waits for the next slice.
  std::size_t slice_stored_bytes_ = 0;
  bool paused_ = false;

  ConnectionLimits limits_;
  BdpEstimator bdp_;
  CallTable calls_;
  // The last stream FindCall() looked up and its call: each field of a
  // header block asks for the same one. SetCall() keeps it true.
  mutable int32_t found_stream_ = 0;  // stream 0 never has a call
  mutable Call* found_call_ = nullptr;
  TimePoint spare_trim_at_ = TimePoint::max();
  // While calls that have not run are open.
  TimePoint rate_check_at_ = TimePoint::max();
};

}  // namespace kelm::rpc::http2
