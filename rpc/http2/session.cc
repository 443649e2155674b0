#include "rpc/http2/session.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "rpc/http2/answer.h"
#include "rpc/http2/call.h"
#include "rpc/http2/nghttp2_glue.h"

namespace kelm::rpc::http2 {
namespace {

// A header field as a call stores it.
std::size_t StoredBytes(std::string_view name, std::string_view value) {
  return sizeof(HeaderField) + name.size() + value.size();
}

}  // namespace

Status Session::Receive(const uint8_t* data, std::size_t size, TimePoint now,
                        std::size_t* consumed) {
  *consumed = size;
  now_ = last_received_ = now;
  if (input_closed_) return Status::Ok();
  // Where the slice ends is found on a copy of the cursor; the cursor moves
  // by what nghttp2 took, which is less when it paused.
  SliceBudget budget;
  budget.frames = std::max<std::size_t>(options_.max_frames_per_slice, 1);
  budget.bytes = options_.max_bytes_per_slice;
  // Frames whose cost grows with the calls open weigh as much.
  budget.heavy_frame_cost = 1 + calls_.open() / 64;
  FrameCursor probe = cursor_;
  size = probe.Walk(data, size, budget);
  slice_stored_bytes_ = 0;
  // nghttp2 would answer a wrong first frame with a GOAWAY; a connection
  // that fails set-up is closed without one.
  if (Status st = setup_.Check(data, size); !st.ok()) return st;
  in_nghttp2_ = true;
  ssize_t n = nghttp2_session_mem_recv(session_.get(), data, size);
  if (paused_ && n == static_cast<ssize_t>(size)) {
    // Paused on the last byte: what its frame still asks (the end of a header
    // block, the call it completes) is done now, with no more bytes, not when
    // the client next sends. No field is left to decode, so no pause again.
    paused_ = false;
    n = nghttp2_session_mem_recv(session_.get(), data + size, 0);
    assert(!paused_);
    if (n >= 0) n = static_cast<ssize_t>(size);
  }
  paused_ = false;
  in_nghttp2_ = false;
  ReleaseClosedCalls();
  if (n < 0) {
    Keep(UnknownError(std::string("transport: ") + nghttp2_strerror(static_cast<int>(n))));
    return failure_;
  }
  *consumed = static_cast<std::size_t>(n);
  // Nearly always nghttp2 took the whole slice: the probe is where it stands.
  if (*consumed == size) {
    cursor_ = probe;
  } else {
    cursor_.Walk(data, *consumed, SliceBudget{});
  }
  return Status::Ok();
}

Status Session::FlushTo(std::string* out, std::size_t soft_max) {
  assert(!in_nghttp2_);
  in_nghttp2_ = true;
  while (!close_now_ && out->size() < soft_max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      Keep(UnknownError(std::string("transport: ") + nghttp2_strerror(static_cast<int>(n))));
      close_now_ = true;
      break;
    }
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  in_nghttp2_ = false;
  return close_now_ ? failure_ : Status::Ok();
}

bool Session::ReleaseClosedCalls() {
  calls_.ReleaseClosed();
  if (!calls_.has_spare() || spare_trim_at_ != TimePoint::max()) return false;
  spare_trim_at_ = now_ + options_.spare_call_lifetime;
  return true;
}

bool Session::Ended() const {
  // While draining, the GOAWAY delay or the client ends it.
  return phase_ != Phase::kDraining && nghttp2_session_want_read(session_.get()) == 0 &&
         nghttp2_session_want_write(session_.get()) == 0;
}
std::size_t Session::OutboundQueueSize() const {
  return nghttp2_session_get_outbound_queue_size(session_.get());
}

Call* Session::FindCall(int32_t stream_id) const {
  if (stream_id != found_stream_) {
    found_call_ =
        static_cast<Call*>(nghttp2_session_get_stream_user_data(session_.get(), stream_id));
    found_stream_ = stream_id;
  }
  return found_call_;
}

void Session::SetCall(int32_t stream_id, Call* call) {
  const bool set = nghttp2_session_set_stream_user_data(session_.get(), stream_id, call) == 0;
  found_stream_ = set ? stream_id : 0;
  found_call_ = set ? call : nullptr;
}

int Session::OnBeginFrame(const nghttp2_frame_hd& hd) {
  if (auto breach = limits_.OnFrameHeader(hd, now_)) return Enforce(std::move(*breach));
  return 0;
}

int Session::Enforce(Breach breach) {
  switch (breach.end) {
    case Breach::End::kGoAway:
      GoAway(breach.debug, std::move(breach.why));
      return 0;
    case Breach::End::kGoAwayStopReading:
      GoAway(breach.debug, std::move(breach.why));
      input_closed_ = true;
      return 0;
    case Breach::End::kProtocolError:
      Keep(std::move(breach.why));
      Queued(nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR));
      return 0;
    case Breach::End::kAbort:
      // Also where no callback can return the failure to nghttp2.
      close_now_ = true;
      return Fail(std::move(breach.why));
  }
  return 0;
}

void Session::SetPhase(Phase next, TimePoint ends) {
  // Set-up -> open -> draining.
  assert(static_cast<int>(next) == static_cast<int>(phase_) + 1);
  phase_ = next;
  phase_ends_ = ends;
}

void Session::Keep(Status s) {
  if (failure_.ok()) failure_ = std::move(s);
}

int Session::Fail(Status s) {
  Keep(std::move(s));
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

bool Session::Queued(int rv) {
  if (rv == 0 || nghttp2_is_fatal(rv) == 0) return true;
  Keep(InternalError(std::string("transport: cannot queue a frame: ") + nghttp2_strerror(rv)));
  close_now_ = true;
  return false;
}

int Session::OnBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // After our GOAWAY new streams are ignored: it told the client they were
  // not processed. Their header blocks are still decoded (HPACK state).
  if (goaway_sent_) return 0;
  // Refused before any work: too many calls open, or answers the client's
  // flow control holds back piling up.
  if (calls_.open() >= options_.max_open_calls || refuse_new_calls_ ||
      !account_.admits_new_stream()) {
    ResetStream(frame.hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  Call& call = calls_.Open(frame.hd.stream_id);
  call.opened_at = now_;
  SetCall(frame.hd.stream_id, &call);
  if (rate_check_at_ == TimePoint::max() && options_.min_request_bytes_per_second > 0) {
    rate_check_at_ = now_ + options_.min_request_rate_grace;
  }
  return 0;
}

int Session::OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  Call* call = FindCall(frame.hd.stream_id);
  // Trailers from the client and frames of calls we no longer track are ignored.
  if (call == nullptr || call->state() != Call::State::kReceivingHeaders) return 0;

  call->header_list_bytes += ListBytes(name, value);
  if (call->header_list_bytes > options_.max_header_list_bytes ||
      !IsWellFormedRequestField(call->head, name, value)) {
    ResetStream(frame.hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  call->head.fields.push_back(HeaderField{std::string(name), std::string(value)});
  call->received_bytes += name.size() + value.size();
  const std::size_t stored = StoredBytes(name, value);
  calls_.ChargeField(*call, stored);
  // A call reset here stops storing: the rest of its block is only decoded.
  if (account_.over()) ShedUntilWithinMemory();
  // A block of a few KB can decode to megabytes: the slice ends early then.
  slice_stored_bytes_ += stored;
  if (slice_stored_bytes_ >= options_.max_bytes_per_slice) {
    paused_ = true;
    return NGHTTP2_ERR_PAUSE;
  }
  return 0;
}

void Session::ShedForBudget(TimePoint now) {
  assert(!in_nghttp2_);
  now_ = now;
  if (account_.over()) return ShedUntilWithinMemory();
  // Others' calls may have been enough.
  if (!account_.budget().above_shed_target()) return;
  if (ShedLargest(account_.shed_wanted())) SpendShedToken();
}

bool Session::ShedLargest(std::size_t bytes) {
  calls_.DropSpare();
  std::vector<Call*> unrun;
  calls_.ForEachOpen([&](Call& call) {
    if (CallTable::Unrun(call)) unrun.push_back(&call);
  });
  std::sort(unrun.begin(), unrun.end(),
            [](const Call* a, const Call* b) { return a->charged > b->charged; });
  std::size_t freed = 0;
  for (Call* call : unrun) {
    if (freed >= bytes) break;
    freed += call->charged;
    calls_.MoveTo(*call, Call::State::kReset);
    ResetStream(call->stream_id(), NGHTTP2_REFUSED_STREAM);
  }
  return freed > 0;
}

void Session::SpendShedToken() {
  if (auto breach = limits_.OnShed(now_)) Enforce(std::move(*breach));
}

void Session::ShedUntilWithinMemory() {
  // Within its own limit, it is the server's budget that asks.
  const bool for_server = account_.held() <= account_.limit();
  // Spare calls go before any call the client made.
  calls_.DropSpare();
  bool any = false;
  while (account_.over()) {
    Call* largest = calls_.LargestUnrun();
    if (largest == nullptr) break;
    calls_.MoveTo(*largest, Call::State::kReset);
    ResetStream(largest->stream_id(), NGHTTP2_REFUSED_STREAM);
    any = true;
  }
  if (any && for_server) SpendShedToken();
}

void Session::CheckRequestRates() {
  const auto grace = options_.min_request_rate_grace;
  const double rate = static_cast<double>(options_.min_request_bytes_per_second);
  bool unrun = false;
  calls_.ForEachOpen([&](Call& call) {
    if (!CallTable::Unrun(call)) return;
    const auto age = now_ - call.opened_at;
    if (age >= grace && static_cast<double>(call.received_bytes) <
                            rate * std::chrono::duration<double>(age).count()) {
      calls_.MoveTo(call, Call::State::kReset);
      ResetStream(call.stream_id(), NGHTTP2_CANCEL);
      return;
    }
    unrun = true;
  });
  rate_check_at_ = unrun ? now_ + std::min<std::chrono::nanoseconds>(grace, std::chrono::seconds(1))
                         : TimePoint::max();
}

int Session::OnFrameRecv(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_SETTINGS:
      if (phase_ == Phase::kSetup && (frame.hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        SetPhase(Phase::kOpen, TimePoint::max());
      }
      return 0;
    case NGHTTP2_PING:
      OnPing(frame);
      return 0;
    case NGHTTP2_RST_STREAM:
      if (Call* call = FindCall(frame.hd.stream_id); call && call->context()) {
        call->context()->Cancel();
      }
      return 0;
    case NGHTTP2_HEADERS: {
      Call* call = FindCall(frame.hd.stream_id);
      if (call == nullptr) return 0;
      const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (call->state() == Call::State::kReceivingHeaders) {
        call->client_ended = end_stream;
        OnRequestHeadersDone(*call);
      } else if (end_stream) {
        // Trailers end the client's side like an empty DATA frame would.
        OnRequestData(*call, true);
      }
      return 0;
    }
    case NGHTTP2_DATA:
      // The frame's chunks are framed already; act once its END_STREAM is
      // known, so an answer to a message that ends the stream sends no reset.
      if (Call* call = FindCall(frame.hd.stream_id)) {
        OnRequestData(*call, (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
      }
      return 0;
    default:
      return 0;
  }
}

void Session::OnPing(const nghttp2_frame& frame) {
  const uint8_t* payload = frame.ping.opaque_data;
  if ((frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    if (std::equal(BdpEstimator::kPingPayload.begin(), BdpEstimator::kPingPayload.end(), payload)) {
      if (auto window = bdp_.OnPingAck(now_)) {
        // Grow the connection window and every stream's.
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                              static_cast<int32_t>(*window));
        const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *window};
        nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &entry, 1);
      }
    }
    return;
  }
  if (!Queued(nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_ACK, payload))) return;
  if (goaway_sent_) return;
  if (auto breach = limits_.OnPing(!calls_.empty(), now_)) Enforce(std::move(*breach));
}

void Session::ResetStream(int32_t stream_id, uint32_t error_code) {
  Queued(nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code));
  SpendResetToken();
}

void Session::SpendResetToken() {
  if (auto breach = limits_.OnStreamError(now_)) Enforce(std::move(*breach));
}

int Session::OnInvalidFrameRecv(const nghttp2_frame& frame) {
  // nghttp2 resets a stream on its own for a frame that breaks the stream's
  // rules (DATA after END_STREAM, a window overflow...): one of ours, too.
  if (frame.hd.stream_id != 0) SpendResetToken();
  return 0;
}

void Session::GoAway(std::string_view debug, Status why) {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  Keep(std::move(why));
  nghttp2_submit_goaway(
      session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
      NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(debug.data()), debug.size());
  if (phase_ == Phase::kOpen) {
    SetPhase(Phase::kDraining, now_ + options_.goaway_close_delay);
  }
}

void Session::OnRequestHeadersDone(Call& call) {
  if (auto refused = AdmitInto(std::move(call.head), handler_, call.admitted)) {
    SubmitRefusal(call, *std::move(refused));
    return;
  }
  const Admitted& admitted = call.admitted;
  std::optional<CallContext::TimePoint> deadline;
  if (admitted.timeout) {
    // The longest timeouts run past what a time point holds: no deadline in practice.
    deadline = *admitted.timeout < CallContext::TimePoint::max() - now_
                   ? now_ + *admitted.timeout
                   : CallContext::TimePoint::max();
  }
  call.StartContext(deadline);
  call.ReleaseHead();  // the metadata holds what the call needs
  calls_.MoveTo(call, Call::State::kAwaitingMessage);
  if (call.client_ended) OnRequestData(call, true);
}

int Session::OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len) {
  Call* call = FindCall(stream_id);
  // Data after the outcome, or past the first message, changes nothing.
  if (call && call->state() == Call::State::kAwaitingMessage) {
    const FramerResult r = call->framer().Feed({reinterpret_cast<const char*>(data), len});
    call->received_bytes += len;
    // Handlers run inline, so bytes are taken as they come: the window
    // comes back at once, and the budget bounds what we hold.
    Queued(nghttp2_session_consume(session_.get(), stream_id, len));
    if (!calls_.TookRequestBytes(*call, r.kind != FramerResult::Kind::kNeedMore)) {
      // Refused before its handler ran, which a client may safely retry.
      calls_.MoveTo(*call, Call::State::kReset);
      ResetStream(stream_id, NGHTTP2_REFUSED_STREAM);
    }
    if (account_.over()) ShedUntilWithinMemory();
  } else {
    Queued(nghttp2_session_consume(session_.get(), stream_id, len));
  }
  if (options_.dynamic_window && !bdp_.done() && bdp_.OnData(len, now_)) {
    nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, BdpEstimator::kPingPayload.data());
  }
  return 0;
}

void Session::OnRequestData(Call& call, bool end_stream) {
  if (end_stream) call.client_ended = true;
  if (call.state() != Call::State::kAwaitingMessage) return;
  auto& framer = call.framer();
  FramerResult result = framer.Feed({});  // what the chunks so far came to
  if (result.kind == FramerResult::Kind::kNeedMore && end_stream) result = framer.End();
  switch (result.kind) {
    case FramerResult::Kind::kNeedMore:
      return;
    case FramerResult::Kind::kFailed:
      SubmitTrailersOnly(call, result.status);
      return;
    case FramerResult::Kind::kMessage:
      Dispatch(call, framer.message());
      return;
  }
}

int Session::OnStreamClose(int32_t stream_id, uint32_t) {
  Call* call = FindCall(stream_id);
  if (call == nullptr) return 0;
  SetCall(stream_id, nullptr);
  if (CallContext* ctx = call->context()) {
    ctx->MarkClosed();
    if (call->state() != Call::State::kAnswered) ctx->Cancel();
  }
  calls_.Close(*call);
  return 0;
}

}  // namespace kelm::rpc::http2
