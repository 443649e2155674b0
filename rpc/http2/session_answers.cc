// What Session sends: answers to calls, their message and trailers, and
// what follows an answer once it has gone.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "rpc/http2/answer.h"
#include "rpc/http2/call.h"
#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/session.h"

namespace kelm::rpc::http2 {

void Session::Dispatch(Call& call, std::string_view request) {
  const Status status = handler_.Invoke(call.admitted, *call.context(), request, &call.response);
  if (!status.ok()) {
    // A response the handler wrote before it failed is not sent.
    std::string().swap(call.response);
    SubmitTrailersOnly(call, status);
  } else {
    SubmitSuccess(call);
  }
}

void Session::SubmitRefusal(Call& call, Refused refused) {
  calls_.MoveTo(call, Call::State::kAnswered);
  HeaderBlock block = Refusal(refused, MaxAnswerListBytes());
  const auto nv = block.Nv();
  Queued(nghttp2_submit_response(session_.get(), call.stream_id(), nv.data(), nv.size(), nullptr));
  // Admission moved it out; back in the call, its buffer serves the next stream.
  call.admitted.content_type = std::move(refused.content_type);
}

void Session::SubmitTrailersOnly(Call& call, const Status& status) {
  calls_.MoveTo(call, Call::State::kAnswered);
  HeaderBlock block =
      TrailersOnly(call.admitted.content_type, status,
                   call.context() ? &call.context()->trailer() : nullptr, MaxAnswerListBytes());
  if (call.context()) call.context()->MarkClosed();
  const auto nv = block.Nv();
  Queued(nghttp2_submit_response(session_.get(), call.stream_id(), nv.data(), nv.size(), nullptr));
}

std::size_t Session::MaxAnswerListBytes() const {
  // The smaller of our bound and the one the client announced.
  return std::min<std::size_t>(
      options_.max_send_header_list_bytes,
      nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
}

void Session::SubmitSuccess(Call& call) {
  calls_.MoveTo(call, Call::State::kAnswered);
  HeaderBlock block = ResponseHead(call.admitted.content_type);
  const auto nv = block.Nv();
  nghttp2_data_provider provider{};
  provider.read_callback = &ReceiveCallbacks<Session>::ReadData;
  Queued(
      nghttp2_submit_response(session_.get(), call.stream_id(), nv.data(), nv.size(), &provider));
}

DataRead Session::ReadData(int32_t stream_id, uint8_t* buf, std::size_t length, uint32_t* flags) {
  Call* call = calls_.Find(stream_id);
  if (call == nullptr) return {Verdict::kResetStream};
  const std::size_t n = std::min(length, call->response.size() - call->response_sent);
  std::memcpy(buf, call->response.data() + call->response_sent, n);
  call->response_sent += n;
  if (call->response_sent == call->response.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    HeaderBlock block = SuccessTrailers(call->context()->trailer());
    call->context()->MarkClosed();
    const auto nv = block.Nv();
    if (!Queued(nghttp2_submit_trailer(session_.get(), stream_id, nv.data(), nv.size()))) {
      return {Verdict::kFail};
    }
  }
  return {Verdict::kGo, n};
}

void Session::OnFrameSend(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) {
    limits_.OnResponseFrameSent();
  }
  // A GOAWAY nghttp2 sent on its own (a protocol error it found) is why the
  // session ends; ours kept a reason before.
  if (frame.hd.type == NGHTTP2_GOAWAY && frame.goaway.error_code != NGHTTP2_NO_ERROR) {
    std::string why =
        std::string("transport: GOAWAY ") + nghttp2_http2_strerror(frame.goaway.error_code);
    if (frame.goaway.opaque_data_len > 0) {
      why += ": ";
      why.append(reinterpret_cast<const char*>(frame.goaway.opaque_data),
                 frame.goaway.opaque_data_len);
    }
    KeepFirstFailure(UnknownError(std::move(why)));
  }
  // Our side is done; if the client's is not, tell it to stop sending. Its
  // END_STREAM may have come after we answered but before this went out:
  // then the stream is closed now, and nothing more may be sent on it.
  if (frame.hd.type == NGHTTP2_HEADERS && (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    Call* call = calls_.Find(frame.hd.stream_id);
    if (call && !call->client_ended) {
      Queued(nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                                       NGHTTP2_NO_ERROR));
    }
  }
}

void Session::OnFrameNotSend(const nghttp2_frame& frame, int error) {
  // An answer nghttp2 would not send must still end its stream. Not for a
  // stream already closed or closing: the client may have reset it, and
  // then nothing more is sent on it.
  if ((frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) ||
      frame.hd.stream_id == 0 || error == NGHTTP2_ERR_STREAM_CLOSED ||
      error == NGHTTP2_ERR_STREAM_CLOSING || error == NGHTTP2_ERR_SESSION_CLOSING ||
      calls_.Find(frame.hd.stream_id) == nullptr) {
    return;
  }
  Queued(nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                                   NGHTTP2_INTERNAL_ERROR));
}

}  // namespace kelm::rpc::http2
