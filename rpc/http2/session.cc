#include "rpc/http2/session.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "rpc/diag_log.h"
#include "rpc/http2/answer.h"
#include "rpc/http2/call.h"
#include "rpc/http2/nghttp2_glue.h"

namespace kelm::rpc::http2 {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::array<uint8_t, 8> kKeepalivePayload{};

// nghttp2's own memory (HPACK tables, the outbound queue, streams), counted
// to the connection. The usable size is what the allocator really holds.
ConnectionAccount& AccountOf(void* u) { return *static_cast<ConnectionAccount*>(u); }
void* CountedMalloc(std::size_t size, void* u) {
  void* p = std::malloc(size);
  if (p != nullptr) AccountOf(u).Charge(malloc_usable_size(p));
  return p;
}
void CountedFree(void* p, void* u) {
  if (p == nullptr) return;
  AccountOf(u).Release(malloc_usable_size(p));
  std::free(p);
}
void* CountedCalloc(std::size_t n, std::size_t size, void* u) {
  void* p = std::calloc(n, size);
  if (p != nullptr) AccountOf(u).Charge(malloc_usable_size(p));
  return p;
}
void* CountedRealloc(void* p, std::size_t size, void* u) {
  if (size == 0) {
    CountedFree(p, u);
    return nullptr;
  }
  const std::size_t before = p == nullptr ? 0 : malloc_usable_size(p);
  void* q = std::realloc(p, size);
  if (q != nullptr) AccountOf(u).Resize(before, malloc_usable_size(q));
  return q;
}

// A header field as a call stores it.
std::size_t StoredBytes(std::string_view name, std::string_view value) {
  return sizeof(HeaderField) + name.size() + value.size();
}

BdpOptions BdpOpts(const TransportOptions& o) {
  BdpOptions b;
  b.initial_window = o.initial_window;
  b.max_window = o.max_window;
  return b;
}

}  // namespace

// One process-wide table; each callback casts user_data and forwards.
struct Session::Callbacks : ReceiveCallbacks<Session> {
  static int BeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
    return Self(u).OnBeginFrame(*hd);
  }
  static int FrameSend(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Self(u).OnFrameSend(*frame);
  }
  static int InvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int, void* u) {
    return Self(u).OnInvalidFrameRecv(*frame);
  }
  static int FrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error, void* u) {
    return Self(u).OnFrameNotSend(*frame, error);
  }
  static ssize_t ReadResponse(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* u) {
    return Self(u).ReadResponse(stream_id, buf, length, flags);
  }

  static const nghttp2_session_callbacks* Table() {
    static nghttp2_session_callbacks* table = [] {
      nghttp2_session_callbacks* cb;
      nghttp2_session_callbacks_new(&cb);
      Install(cb);
      nghttp2_session_callbacks_set_on_begin_frame_callback(cb, BeginFrame);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, FrameSend);
      nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, InvalidFrameRecv);
      nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, FrameNotSend);
      return cb;
    }();
    return table;
  }

  // Session options, each for a reason.
  static nghttp2_option* Options(const TransportOptions& o) {
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // nghttp2's HTTP checks would reset requests that we must answer with a
    // gRPC status (no :method, no :path, a path without "/"); the RFC 9113
    // field checks it would do are done in OnHeader instead.
    nghttp2_option_set_no_http_messaging(opt, 1);
    // With no stream limit announced, nghttp2 would otherwise keep every
    // finished stream for the connection's life.
    nghttp2_option_set_no_closed_streams(opt, 1);
    // PING ACKs are sent by us, so the GOAWAY of the ping policy can follow
    // the ACK of the PING that tripped it.
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    // A 16 MiB header list must fit in 16 KiB frames.
    nghttp2_option_set_max_continuations(opt, o.max_continuations);
    // Window comes back for request bytes as a call takes them, not as
    // nghttp2 reads them.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // By default nghttp2 declines to send a header block over 64 KiB; an
    // answer quoting a long name or value must still go out whole.
    nghttp2_option_set_max_send_header_block_length(opt, o.max_send_header_list_bytes);
    return opt;
  }
};

Session::Session(const TransportOptions& options, CallHandler& handler, MemoryBudget& budget)
    : options_(options),
      handler_(handler),
      account_(budget, options.max_connection_memory_bytes),
      mem_{&account_, CountedMalloc, CountedFree, CountedCalloc, CountedRealloc},
      limits_(options),
      bdp_(BdpOpts(options)),
      calls_(account_, options.max_buffered_request_bytes, options.max_receive_message_bytes) {
  nghttp2_option* opt = Callbacks::Options(options);
  nghttp2_session* s = nullptr;
  nghttp2_session_server_new3(&s, Callbacks::Table(), this, opt, &mem_);
  nghttp2_option_del(opt);
  session_.reset(s);
}

// nghttp2 does not free stream user data; calls still open go with the table.
Session::~Session() = default;

Status Session::Start(TimePoint now) {
  now_ = last_received_ = now;
  phase_ends_ = now + options_.handshake_timeout;
  // Exactly one entry: the other settings keep the protocol's defaults.
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options_.max_frame_size};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &entry, 1) != 0) {
    return InternalError("transport: cannot queue SETTINGS");
  }
  return Status::Ok();
}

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
  // Until the preface and the header of the first frame are seen, check them
  // ourselves: nghttp2 would answer a wrong first frame with a GOAWAY, and a
  // connection that fails set-up is closed without one.
  constexpr std::size_t kSetupBytes = kPreface.size() + kFrameHeaderSize;
  for (std::size_t i = 0; setup_checked_ < kSetupBytes && i < size; ++i, ++setup_checked_) {
    const auto byte = data[i];
    if (setup_checked_ < kPreface.size()) {
      if (byte != static_cast<uint8_t>(kPreface[setup_checked_])) {
        return UnknownError("transport: bad connection preface");
      }
    } else if (setup_checked_ == kPreface.size() + 3 && byte != NGHTTP2_SETTINGS) {
      return UnknownError("transport: first frame is not SETTINGS");
    } else if (setup_checked_ == kPreface.size() + 4 && (byte & NGHTTP2_FLAG_ACK) != 0) {
      return UnknownError("transport: first frame is a SETTINGS ACK");
    }
  }
  in_nghttp2_ = true;
  const ssize_t n = nghttp2_session_mem_recv(session_.get(), data, size);
  in_nghttp2_ = false;
  calls_.ReleaseClosed();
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
  Status status;
  while (out->size() < soft_max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      status = UnknownError(std::string("transport: ") + nghttp2_strerror(static_cast<int>(n)));
      break;
    }
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  in_nghttp2_ = false;
  return status;
}

void Session::ReleaseClosedCalls() { calls_.ReleaseClosed(); }

bool Session::Ended() const {
  // While draining, the GOAWAY delay or the client ends it.
  return phase_ != Phase::kDraining && nghttp2_session_want_read(session_.get()) == 0 &&
         nghttp2_session_want_write(session_.get()) == 0;
}
std::size_t Session::OutboundQueueSize() const {
  return nghttp2_session_get_outbound_queue_size(session_.get());
}

Session::TimePoint Session::NextDeadline() const {
  TimePoint due = calls_.deadlines().next();
  switch (phase_) {
    case Phase::kSetup:
    case Phase::kDraining:
      return std::min(due, phase_ends_);
    case Phase::kOpen:
      // Every frame received starts the keepalive wait anew; the due time
      // moves with it and the connection's timer catches up when it fires.
      return std::min(due, keepalive_ping_outstanding_
                               ? keepalive_ping_sent_ + options_.keepalive_timeout
                               : last_received_ + options_.keepalive_time);
  }
  return due;
}

Status Session::OnTimer(TimePoint now) {
  assert(!in_nghttp2_);
  now_ = now;
  while (Call* call = calls_.deadlines().PopDue(now)) {
    // Only calls still waiting for their message are queued.
    assert(call->state() == Call::State::kAwaitingMessage);
    SubmitTrailersOnly(*call, Status(Code::kDeadlineExceeded, "context deadline exceeded"));
  }
  switch (phase_) {
    case Phase::kSetup:
      if (now < phase_ends_) return Status::Ok();
      return UnknownError("the connection set-up did not complete in time");
    case Phase::kDraining:
      if (now < phase_ends_) return Status::Ok();
      return UnknownError("closing after GOAWAY");
    case Phase::kOpen:
      break;
  }
  if (keepalive_ping_outstanding_) {
    if (now < keepalive_ping_sent_ + options_.keepalive_timeout) return Status::Ok();
    if (last_received_ <= keepalive_ping_sent_) {
      return UnknownError("no frame arrived after the keepalive PING");
    }
    keepalive_ping_outstanding_ = false;
  }
  if (now < last_received_ + options_.keepalive_time) return Status::Ok();
  nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, kKeepalivePayload.data());
  keepalive_ping_outstanding_ = true;
  keepalive_ping_sent_ = now;
  return Status::Ok();
}

Call* Session::FindCall(int32_t stream_id) const {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session_.get(), stream_id));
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
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
      return 0;
    case Breach::End::kAbort:
      return Fail(std::move(breach.why));
  }
  return 0;
}

void Session::Keep(Status s) {
  if (failure_.ok()) failure_ = std::move(s);
}

int Session::Fail(Status s) {
  Keep(std::move(s));
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Session::OnBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // After our GOAWAY new streams are ignored: it told the client they were
  // not processed. Their header blocks are still decoded (HPACK state).
  if (goaway_sent_) return 0;
  // Refused before any work: too many calls open, or answers the client's
  // flow control holds back piling up.
  if (calls_.open() >= options_.max_unanswered_calls ||
      calls_.open() >= options_.max_concurrent_streams || refuse_new_calls_ ||
      !account_.admits_new_stream()) {
    ResetStream(frame.hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  nghttp2_session_set_stream_user_data(session_.get(), frame.hd.stream_id,
                                       &calls_.Open(frame.hd.stream_id));
  return 0;
}

int Session::OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  Call* call = FindCall(frame.hd.stream_id);
  // Trailers from the client and frames of calls we no longer track are ignored.
  if (call == nullptr || call->state() != Call::State::kReceivingHeaders) return 0;

  call->header_list_bytes += name.size() + value.size() + 32;
  if (call->header_list_bytes > options_.max_header_list_bytes ||
      !IsWellFormedRequestField(call->head, name, value)) {
    ResetStream(frame.hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  call->head.fields.push_back(HeaderField{std::string(name), std::string(value)});
  const std::size_t stored = StoredBytes(name, value);
  calls_.ChargeField(*call, stored);
  // A call reset here stops storing: the rest of its block is only decoded.
  if (account_.over()) ShedUntilWithinMemory();
  // A block of a few KB can decode to megabytes: the slice ends early then.
  slice_stored_bytes_ += stored;
  if (slice_stored_bytes_ >= options_.max_bytes_per_slice) return NGHTTP2_ERR_PAUSE;
  return 0;
}

void Session::ShedIfOverMemory() {
  assert(!in_nghttp2_);
  if (account_.over()) ShedUntilWithinMemory();
}

void Session::ShedUntilWithinMemory() {
  const std::size_t before = account_.held();
  while (account_.over()) {
    Call* largest = calls_.LargestUnrun();
    if (largest == nullptr) break;
    calls_.MoveTo(*largest, Call::State::kReset);
    ResetStream(largest->stream_id(), NGHTTP2_REFUSED_STREAM);
  }
  account_.OnShed(before - std::min(before, account_.held()));
}

int Session::OnFrameRecv(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_SETTINGS:
      if (phase_ == Phase::kSetup && (frame.hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        phase_ = Phase::kOpen;
        phase_ends_ = TimePoint::max();
      }
      return 0;
    case NGHTTP2_PING:
      OnPing(frame);
      return 0;
    case NGHTTP2_RST_STREAM:
      if (Call* call = FindCall(frame.hd.stream_id); call && call->context) {
        call->context->Cancel();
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
  nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_ACK, payload);
  if (goaway_sent_) return;
  if (auto breach = limits_.OnPing(!calls_.empty(), now_)) Enforce(std::move(*breach));
}

void Session::ResetStream(int32_t stream_id, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
  SpendResetToken();
}

void Session::SpendResetToken() {
  if (auto breach = limits_.OnStreamError(now_)) Enforce(std::move(*breach));
}

int Session::OnFrameNotSend(const nghttp2_frame& frame, int error) {
  // An answer nghttp2 would not send must still end its stream. Not for a
  // stream already closed or closing: the client may have reset it, and
  // then nothing more is sent on it.
  if (frame.hd.stream_id == 0 || error == NGHTTP2_ERR_STREAM_CLOSED ||
      error == NGHTTP2_ERR_STREAM_CLOSING || error == NGHTTP2_ERR_SESSION_CLOSING ||
      FindCall(frame.hd.stream_id) == nullptr) {
    return 0;
  }
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                            NGHTTP2_INTERNAL_ERROR);
  return 0;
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
    phase_ = Phase::kDraining;
    phase_ends_ = now_ + options_.goaway_close_delay;
  }
}

void Session::OnRequestHeadersDone(Call& call) {
  auto result = Admit(std::move(call.head), handler_);
  if (auto* refused = std::get_if<Refused>(&result)) {
    SubmitRefusal(call, *refused);
    return;
  }
  auto& admitted = std::get<Admitted>(result);
  call.content_type = std::move(admitted.content_type);
  call.admitted.emplace(std::move(admitted));
  std::optional<CallContext::TimePoint> deadline;
  if (call.admitted->timeout) {
    // The longest timeouts run past what a time point holds: no deadline in practice.
    deadline = *call.admitted->timeout < CallContext::TimePoint::max() - now_
                   ? now_ + *call.admitted->timeout
                   : CallContext::TimePoint::max();
  }
  call.context.emplace(&call.admitted->metadata, deadline);
  call.head.fields = {};  // the metadata holds what the call needs
  calls_.MoveTo(call, Call::State::kAwaitingMessage);
  if (call.client_ended) OnRequestData(call, true);
}

int Session::OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len) {
  Call* call = FindCall(stream_id);
  // Data after the outcome, or past the first message, changes nothing.
  if (call && call->state() == Call::State::kAwaitingMessage) {
    const FramerResult r = call->framer().Feed({reinterpret_cast<const char*>(data), len});
    // Handlers run inline, so bytes are taken as they come: the window
    // comes back at once, and the budget bounds what we hold.
    nghttp2_session_consume(session_.get(), stream_id, len);
    if (!calls_.TookRequestBytes(*call, r.kind != FramerResult::Kind::kNeedMore)) {
      // Refused before its handler ran, which a client may safely retry.
      calls_.MoveTo(*call, Call::State::kReset);
      ResetStream(stream_id, NGHTTP2_REFUSED_STREAM);
    }
    if (account_.over()) ShedUntilWithinMemory();
  } else {
    nghttp2_session_consume(session_.get(), stream_id, len);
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

void Session::Dispatch(Call& call, std::string_view request) {
  const Status status = handler_.Invoke(*call.admitted, *call.context, request, &call.response);
  if (!status.ok()) {
    SubmitTrailersOnly(call, status);
  } else {
    SubmitSuccess(call);
  }
}

void Session::SubmitRefusal(Call& call, const Refused& refused) {
  call.content_type = refused.content_type;
  calls_.MoveTo(call, Call::State::kAnswered);
  HeaderBlock block = Refusal(refused, MaxAnswerListBytes());
  const auto nv = block.Nv();
  nghttp2_submit_response(session_.get(), call.stream_id(), nv.data(), nv.size(), nullptr);
}

void Session::SubmitTrailersOnly(Call& call, const Status& status) {
  calls_.MoveTo(call, Call::State::kAnswered);
  HeaderBlock block =
      TrailersOnly(call.content_type, status, call.context ? &call.context->trailer() : nullptr,
                   MaxAnswerListBytes());
  if (call.context) call.context->MarkClosed();
  const auto nv = block.Nv();
  nghttp2_submit_response(session_.get(), call.stream_id(), nv.data(), nv.size(), nullptr);
}

std::size_t Session::MaxAnswerListBytes() const {
  // The smaller of our bound and the one the client announced.
  return std::min<std::size_t>(
      options_.max_send_header_list_bytes,
      nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
}

void Session::SubmitSuccess(Call& call) {
  calls_.MoveTo(call, Call::State::kAnswered);
  HeaderBlock block = ResponseHead(call.content_type);
  const auto nv = block.Nv();
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::ReadResponse;
  nghttp2_submit_response(session_.get(), call.stream_id(), nv.data(), nv.size(), &provider);
}

ssize_t Session::ReadResponse(int32_t stream_id, uint8_t* buf, std::size_t length,
                              uint32_t* flags) {
  Call* call = FindCall(stream_id);
  if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, call->response.size() - call->response_sent);
  std::memcpy(buf, call->response.data() + call->response_sent, n);
  call->response_sent += n;
  if (call->response_sent == call->response.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    HeaderBlock block = SuccessTrailers(call->context->trailer());
    call->context->MarkClosed();
    const auto nv = block.Nv();
    nghttp2_submit_trailer(session_.get(), stream_id, nv.data(), nv.size());
  }
  return static_cast<ssize_t>(n);
}

int Session::OnFrameSend(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) {
    limits_.OnResponseFrameSent();
  }
  // Our side is done; if the client's was not when we answered, tell it to
  // stop sending.
  if (frame.hd.type == NGHTTP2_HEADERS && (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    Call* call = FindCall(frame.hd.stream_id);
    if (call && call->reset_after_answer) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                                NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int Session::OnStreamClose(int32_t stream_id, uint32_t) {
  Call* call = FindCall(stream_id);
  if (call == nullptr) return 0;
  nghttp2_session_set_stream_user_data(session_.get(), stream_id, nullptr);
  if (call->context) {
    call->context->MarkClosed();
    if (call->state() != Call::State::kAnswered) call->context->Cancel();
  }
  calls_.Close(*call);
  return 0;
}

}  // namespace kelm::rpc::http2
