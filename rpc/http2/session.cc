// Session: its construction, the input, output and timer entry points, and
// the rules that span callbacks: failures, budgets, shedding and GOAWAY.
// The callbacks are in session_receive.cc and session_answers.cc.
#include "rpc/http2/session.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>

#include "rpc/http2/call.h"

namespace kelm::rpc::http2 {
namespace {

constexpr std::array<uint8_t, 8> kKeepalivePayload{};

}  // namespace

Session::Session(const TransportOptions& options, CallHandler& handler, MemoryBudget& budget)
    : options_(options),
      handler_(handler),
      account_(budget, options.max_connection_memory_bytes),
      keepalive_(options.keepalive_time, options.keepalive_timeout),
      slicer_(options),
      limits_(options),
      bdp_(options.window),
      calls_(account_, options.max_buffered_request_bytes, options.max_receive_message_bytes,
             options.spare_calls_per_connection, options.spare_call_lifetime),
      rates_(options) {
  nghttp2_option* opt = ServerSessionOptions(options);
  const nghttp2_session_callbacks* table = ReceiveCallbacks<Session>::Table();
  nghttp2_session* s = nullptr;
  // nghttp2 keeps a copy of the allocator, not this one.
  nghttp2_mem mem = CountedMemory(&account_);
  // Out of memory, all of these: Start() reports it.
  if (opt != nullptr && table != nullptr &&
      nghttp2_session_server_new3(&s, table, this, opt, &mem) == 0) {
    session_.reset(s);
    calls_.Attach(s);
  }
  nghttp2_option_del(opt);
}

// nghttp2 does not free stream user data; calls still open go with the table.
Session::~Session() = default;

Status Session::Start(TimePoint now) {
  now_ = now;
  keepalive_.OnReceived(now);
  if (!session_) return InternalError("transport: cannot create the HTTP/2 session");
  life_.ends = now + options_.handshake_timeout;
  // Exactly one entry: the other settings keep the protocol's defaults.
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options_.max_frame_size};
  if (const int rv = nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &entry, 1);
      !Queued(rv) || rv != 0) {
    return InternalError("transport: cannot queue SETTINGS");
  }
  return Status::Ok();
}

Status Session::Receive(const uint8_t* data, std::size_t size, TimePoint now,
                        std::size_t* consumed) {
  *consumed = size;
  now_ = now;
  keepalive_.OnReceived(now);
  if (slicer_.closed()) return Status::Ok();
  if (Status st = slicer_.Begin(data, size, calls_.open(), &size); !st.ok()) return st;
  ssize_t n = 0;
  {
    Nghttp2Entry entry(in_nghttp2_);
    n = nghttp2_session_mem_recv(session_.get(), data, size);
    if (slicer_.TakePause() && n == static_cast<ssize_t>(size)) {
      // Paused on the last byte: what its frame still asks (the end of a
      // header block, the call it completes) is done now, with no more
      // bytes, not when the client next sends. No field is left to decode,
      // so no pause again.
      n = nghttp2_session_mem_recv(session_.get(), data + size, 0);
      assert(!slicer_.paused());
      if (n >= 0) n = static_cast<ssize_t>(size);
    }
  }
  ReleaseClosedCalls();
  if (n < 0) {
    KeepFirstFailure(
        UnknownError(std::string("transport: ") + nghttp2_strerror(static_cast<int>(n))));
    return failure_;
  }
  *consumed = static_cast<std::size_t>(n);
  slicer_.Took(data, *consumed);
  return Status::Ok();
}

Status Session::FlushTo(std::string* out, std::size_t soft_max) {
  Nghttp2Entry entry(in_nghttp2_);
  while (!close_now_ && out->size() < soft_max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      KeepFirstFailure(
          UnknownError(std::string("transport: ") + nghttp2_strerror(static_cast<int>(n))));
      close_now_ = true;
      break;
    }
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return close_now_ ? failure_ : Status::Ok();
}

bool Session::ReleaseClosedCalls() { return calls_.ReleaseClosed(now_); }

bool Session::Ended() const {
  // While draining, the GOAWAY delay or the client ends it.
  return life_.phase != Phase::kDraining && nghttp2_session_want_read(session_.get()) == 0 &&
         nghttp2_session_want_write(session_.get()) == 0;
}

std::size_t Session::OutboundQueueSize() const {
  return nghttp2_session_get_outbound_queue_size(session_.get());
}

Session::TimePoint Session::NextDeadline() const {
  const TimePoint due = std::min({calls_.deadlines().next(), calls_.trim_at(), rates_.due()});
  switch (life_.phase) {
    case Phase::kSetup:
    case Phase::kDraining:
      return std::min(due, life_.ends);
    case Phase::kOpen:
      return std::min(due, keepalive_.Due());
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
  if (now >= rates_.due()) CheckRequestRates();
  calls_.TrimSpareIfDue(now);
  switch (life_.phase) {
    case Phase::kSetup:
      if (now < life_.ends) return Status::Ok();
      return UnknownError("the connection set-up did not complete in time");
    case Phase::kDraining:
      if (now < life_.ends) return Status::Ok();
      // Ends with what the GOAWAY was for.
      return failure_.ok() ? UnknownError("closing after GOAWAY") : failure_;
    case Phase::kOpen:
      break;
  }
  switch (keepalive_.OnTimer(now)) {
    case Keepalive::Action::kNone:
      break;
    case Keepalive::Action::kSendPing:
      Queued(nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, kKeepalivePayload.data()));
      break;
    case Keepalive::Action::kTimedOut:
      return UnknownError("no frame arrived after the keepalive PING");
  }
  return Status::Ok();
}

void Session::SetPhase(Phase next, TimePoint ends) {
  // Set-up -> open -> draining.
  assert(static_cast<int>(next) == static_cast<int>(life_.phase) + 1);
  life_.phase = next;
  life_.ends = ends;
}

void Session::KeepFirstFailure(Status s) {
  if (failure_.ok()) failure_ = std::move(s);
}

Verdict Session::Fail(Status s) {
  KeepFirstFailure(std::move(s));
  return Verdict::kFail;
}

bool Session::Queued(int rv) {
  if (rv == 0 || nghttp2_is_fatal(rv) == 0) return true;
  KeepFirstFailure(
      InternalError(std::string("transport: cannot queue a frame: ") + nghttp2_strerror(rv)));
  close_now_ = true;
  return false;
}

Verdict Session::Enforce(Breach breach) {
  switch (breach.end) {
    case Breach::End::kGoAway:
      GoAway(breach.debug, std::move(breach.why));
      return Verdict::kGo;
    case Breach::End::kGoAwayStopReading:
      GoAway(breach.debug, std::move(breach.why));
      slicer_.Close();
      return Verdict::kGo;
    case Breach::End::kProtocolError:
      KeepFirstFailure(std::move(breach.why));
      Queued(nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR));
      return Verdict::kGo;
    case Breach::End::kAbort:
      // Also where no callback can return the failure to nghttp2.
      close_now_ = true;
      return Fail(std::move(breach.why));
  }
  return Verdict::kGo;
}

void Session::GoAway(std::string_view debug, Status why) {
  if (life_.goaway_sent) return;
  life_.goaway_sent = true;
  KeepFirstFailure(std::move(why));
  Queued(nghttp2_submit_goaway(
      session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
      NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(debug.data()), debug.size()));
  if (life_.phase == Phase::kOpen) {
    SetPhase(Phase::kDraining, now_ + options_.goaway_close_delay);
  }
}

void Session::ResetStream(int32_t stream_id, uint32_t error_code) {
  Queued(nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code));
  SpendResetToken();
}

void Session::SpendResetToken() {
  if (auto breach = limits_.OnStreamError(now_)) Enforce(std::move(*breach));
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
            [](const Call* a, const Call* b) { return a->charged() > b->charged(); });
  std::size_t freed = 0;
  for (Call* call : unrun) {
    if (freed >= bytes) break;
    freed += call->charged();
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
  bool unrun = false;
  calls_.ForEachOpen([&](Call& call) {
    if (!CallTable::Unrun(call)) return;
    if (rates_.TooSlow(call.opened_at, call.received_bytes, now_)) {
      calls_.MoveTo(call, Call::State::kReset);
      ResetStream(call.stream_id(), NGHTTP2_CANCEL);
      return;
    }
    unrun = true;
  });
  rates_.Checked(now_, unrun);
}

}  // namespace kelm::rpc::http2
