// rpc::http2 -- gRPC over one HTTP/2 server session.
//
// The session does no I/O and reads no clock: bytes and the time go in
// through Receive() and OnTimer(), frames come out through FlushTo(), and
// NextDeadline() says when OnTimer() is due. It owns the nghttp2 session,
// turns nghttp2's callbacks into member calls, admits calls, frames the
// request message and hands it to the CallHandler, then answers. It
// coordinates small parts, each tested on its own: the InputSlicer cuts the
// input, the CallTable keeps the calls and what they hold, ConnectionLimits
// judges the client's budgets, Keepalive, RequestRateCheck and the
// BdpEstimator keep their times. Its timers (set-up, keepalive, the GOAWAY
// delay, call deadlines, spare calls, request rates) are times it keeps;
// the connection runs one timer for them.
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
#include "rpc/http2/input_slicer.h"
#include "rpc/http2/keepalive.h"
#include "rpc/http2/memory_account.h"
#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/request_rate.h"
#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {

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
  // What answers not yet sent hold: each response as the memory account
  // charges it, and its call; not the request head, freed once answered.
  std::size_t PendingAnswerBytes() const { return calls_.answered_bytes(); }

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
  friend struct ReceiveCallbacks<Session>;

  // nghttp2 callbacks (the table in session_glue.cc), forwarded one to one.
  Verdict OnBeginFrame(const nghttp2_frame_hd& hd);
  void OnBeginHeaders(const nghttp2_frame& frame);
  Verdict OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  void OnFrameRecv(const nghttp2_frame& frame);
  void OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len);
  void OnStreamClose(int32_t stream_id, uint32_t error_code);
  void OnFrameSend(const nghttp2_frame& frame);
  void OnInvalidFrameRecv(const nghttp2_frame& frame, int error);
  void OnFrameNotSend(const nghttp2_frame& frame, int error);
  // A successful answer's message, for nghttp2's DATA frames.
  DataRead ReadData(int32_t stream_id, uint8_t* buf, std::size_t length, uint32_t* flags);

  // The first failure sticks; Fail() also tells nghttp2 to end the session.
  void KeepFirstFailure(Status s);
  Verdict Fail(Status s);
  // Every frame we queue goes through here with what nghttp2 said. A fatal
  // error (out of memory, or a client flooding it with frames to
  // acknowledge) means a frame the client is owed is lost, so a stream
  // would hang: the connection ends at the next flush. False then.
  bool Queued(int rv);
  // Resets the calls holding the most, which never ran their handler, until
  // the connection is within its memory again.
  void ShedUntilWithinMemory();
  // Resets the largest calls that have not run until they held `bytes`;
  // false when there was none.
  bool ShedLargest(std::size_t bytes);
  void SpendShedToken();
  // Resets the calls that have not run and arrive too slowly.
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
  // Does what a breached limit asks; the verdict is for nghttp2.
  Verdict Enforce(Breach breach);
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
  // GOAWAY ENHANCE_YOUR_CALM has gone, until `ends`.
  enum class Phase : uint8_t { kSetup, kOpen, kDraining };
  struct Lifecycle {
    Phase phase = Phase::kSetup;
    TimePoint ends = TimePoint::max();  // set-up deadline, then GOAWAY delay
    bool goaway_sent = false;
  };
  void SetPhase(Phase next, TimePoint ends);
  Lifecycle life_;
  // The time of the input or timer being handled.
  TimePoint now_{};
  Keepalive keepalive_;
  InputSlicer slicer_;
  // Set while nghttp2 runs, by an Nghttp2Entry: nothing may re-enter it.
  bool in_nghttp2_ = false;
  // The connection ends at the next flush (Queued(), an abort in Enforce()).
  bool close_now_ = false;
  bool refuse_new_calls_ = false;

  ConnectionLimits limits_;
  BdpEstimator bdp_;
  CallTable calls_;
  RequestRateCheck rates_;
};

}  // namespace kelm::rpc::http2
