// What Session does with what the client sends: nghttp2's receiving
// callbacks, from a frame's header to the stream's close, and the request
// as it becomes a call and reaches its handler.
#include <algorithm>
#include <cassert>

#include "rpc/http2/answer.h"
#include "rpc/http2/call.h"
#include "rpc/http2/session.h"

namespace kelm::rpc::http2 {
namespace {

// A header field as a call stores it.
std::size_t StoredBytes(std::string_view name, std::string_view value) {
  return sizeof(HeaderField) + name.size() + value.size();
}

// Past this, a head is charged what its metadata takes once admitted: the
// entries' room and a large set's index cost more than the fields' bytes.
constexpr std::size_t kRechargedHeadFrom = 4096;

}  // namespace

Verdict Session::OnBeginFrame(const nghttp2_frame_hd& hd) {
  if (auto breach = limits_.OnFrameHeader(hd, now_)) return Enforce(std::move(*breach));
  return Verdict::kGo;
}

void Session::OnBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return;
  // After our GOAWAY new streams are ignored: it told the client they were
  // not processed. Their header blocks are still decoded (HPACK state).
  if (life_.goaway_sent) return;
  // Refused before any work: too many calls open, or answers the client's
  // flow control holds back piling up.
  if (calls_.open() >= options_.max_open_calls || refuse_new_calls_ ||
      !account_.admits_new_stream()) {
    ResetStream(frame.hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  Call& call = calls_.Open(frame.hd.stream_id);
  call.opened_at = now_;
  calls_.Bind(frame.hd.stream_id, &call);
  rates_.OnCallOpened(now_);
}

Verdict Session::OnHeader(const nghttp2_frame& frame, std::string_view name,
                          std::string_view value) {
  Call* call = calls_.Find(frame.hd.stream_id);
  // Trailers from the client and frames of calls we no longer track are ignored.
  if (call == nullptr || call->state() != Call::State::kReceivingHeaders) return Verdict::kGo;

  call->header_list_bytes += ListBytes(name, value);
  if (call->header_list_bytes > options_.max_header_list_bytes ||
      !IsWellFormedRequestField(call->head, name, value)) {
    ResetStream(frame.hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    return Verdict::kResetStream;
  }
  call->head.fields.push_back(HeaderField{std::string(name), std::string(value)});
  call->received_bytes += name.size() + value.size();
  const std::size_t stored = StoredBytes(name, value);
  calls_.ChargeField(*call, stored);
  // A call reset here stops storing: the rest of its block is only decoded.
  if (account_.over()) ShedUntilWithinMemory();
  return slicer_.Stored(stored) ? Verdict::kPause : Verdict::kGo;
}

void Session::OnFrameRecv(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_SETTINGS:
      if (life_.phase == Phase::kSetup && (frame.hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        SetPhase(Phase::kOpen, TimePoint::max());
      }
      return;
    case NGHTTP2_PING:
      OnPing(frame);
      return;
    case NGHTTP2_RST_STREAM:
      if (Call* call = calls_.Find(frame.hd.stream_id); call && call->context()) {
        call->context()->Cancel();
      }
      return;
    case NGHTTP2_HEADERS: {
      Call* call = calls_.Find(frame.hd.stream_id);
      if (call == nullptr) return;
      const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (call->state() == Call::State::kReceivingHeaders) {
        call->client_ended = end_stream;
        OnRequestHeadersDone(*call);
      } else if (end_stream) {
        // Trailers end the client's side like an empty DATA frame would.
        OnRequestData(*call, true);
      }
      return;
    }
    case NGHTTP2_DATA:
      // The frame's chunks are framed already; act once its END_STREAM is
      // known, so an answer to a message that ends the stream sends no reset.
      if (Call* call = calls_.Find(frame.hd.stream_id)) {
        OnRequestData(*call, (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
      }
      return;
    default:
      return;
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
        Queued(nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &entry, 1));
      }
    }
    return;
  }
  if (!Queued(nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_ACK, payload))) return;
  if (life_.goaway_sent) return;
  if (auto breach = limits_.OnPing(!calls_.empty(), now_)) Enforce(std::move(*breach));
}

void Session::OnInvalidFrameRecv(const nghttp2_frame& frame, int) {
  // nghttp2 resets a stream on its own for a frame that breaks the stream's
  // rules (DATA after END_STREAM, a window overflow...): one of ours, too.
  if (frame.hd.stream_id != 0) SpendResetToken();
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
  if (call.header_list_bytes >= kRechargedHeadFrom) {
    calls_.RechargeHead(call, call.admitted.metadata.HeapBytes());
  }
  calls_.MoveTo(call, Call::State::kAwaitingMessage);
  if (call.client_ended) OnRequestData(call, true);
}

void Session::OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len) {
  Call* call = calls_.Find(stream_id);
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
    Queued(
        nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, BdpEstimator::kPingPayload.data()));
  }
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

void Session::OnStreamClose(int32_t stream_id, uint32_t) {
  Call* call = calls_.Find(stream_id);
  if (call == nullptr) return;
  calls_.Bind(stream_id, nullptr);
  if (CallContext* ctx = call->context()) {
    ctx->MarkClosed();
    if (call->state() != Call::State::kAnswered) ctx->Cancel();
  }
  calls_.Close(*call);
}

}  // namespace kelm::rpc::http2
