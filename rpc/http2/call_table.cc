/*
 * Owns a connection's calls from opening to reuse and keeps their memory counted. Open() links a
 * call into the live list, MoveTo() takes it through its states, Close() unlinks it and parks it,
 * and ReleaseClosed() later turns it into a spare or frees it. Changes to a live call's memory go
 * through Charge() and Uncharge(), which keep the call's ledger, the unrun total and the account
 * in step. Spares are charged to the account directly.
 */
#include "rpc/http2/call_table.h"

#include <algorithm>
#include <cassert>

namespace kelm::rpc::http2 {
namespace {

// A gRPC request carries about ten fields; grow once, not field by field.
constexpr std::size_t kTypicalHeaderFields = 12;

}  // namespace

CallTable::CallTable(ConnectionAccount& account, std::size_t max_buffered_request_bytes,
                     uint32_t max_message_bytes, std::size_t max_spare_calls,
                     std::chrono::nanoseconds spare_call_lifetime)
    : account_(account),
      max_buffered_request_bytes_(max_buffered_request_bytes),
      max_message_bytes_(max_message_bytes),
      max_spare_calls_(max_spare_calls),
      spare_call_lifetime_(spare_call_lifetime) {}

CallTable::~CallTable() {
  // The account goes with the connection: nothing to give back to it.
  while (Call* call = head_) {
    // Live calls are owned through these raw links, so the next one is read before the call is
    // deleted.
    head_ = call->ledger_.next_live;
    DropMessage(*call);
    delete call;
  }
  for (std::unique_ptr<Call>& call : closed_) DropMessage(*call);
}

// Frees the message buffer but leaves the byte counts alone; callers settle those themselves. A
// message held apart goes back through the budget instead of being freed here.
void CallTable::DropMessage(Call& call) {
  std::string& message = call.framer().message();
  if (call.framer().HeldApart()) {
    account_.budget().Discard(std::move(message));
    message = std::string();
  } else {
    std::string().swap(message);  // assigning "" would keep the buffer
  }
}

// Also remembers the last binding. Stream 0 is the connection itself and never a call, so it marks
// the memory as empty when nghttp2 does not take the pointer.
void CallTable::Bind(int32_t stream_id, Call* call) {
  const bool set = nghttp2_session_set_stream_user_data(streams_, stream_id, call) == 0;
  found_stream_ = set ? stream_id : 0;
  found_call_ = set ? call : nullptr;
}

Call& CallTable::Open(int32_t stream_id) {
  Call* call = nullptr;
  if (spare_.empty()) {
    call = new Call(stream_id, max_message_bytes_);
  } else {
    call = spare_.back().release();
    spare_.pop_back();
    // Tracks the fewest spares left since the last trim: that many were never needed.
    spare_low_ = std::min(spare_low_, spare_.size());
    // Must come before the reserve below, which can grow the buffers: the amount given back has to
    // equal what ReleaseClosed() charged.
    account_.Release(call->SpareBytes());  // charged to the call below
    call->stream_id_ = stream_id;          // renewed when it became spare
  }
  call->head.fields.reserve(kTypicalHeaderFields);
  // The buffers a reused call kept are the call's too.
  Charge(*call, call->SpareBytes());
  call->ledger_.next_live = head_;
  if (head_ != nullptr) head_->ledger_.prev_live = call;
  head_ = call;
  ++open_;
  return *call;
}

void CallTable::Close(Call& call) {
  if (call.state() == Call::State::kAnswered) answered_bytes_ -= AnswerBytes(call);
  deadlines_.Remove(call);
  ReleaseRequestBytes(call);
  // Takes what is left after the request bytes went, bringing the call's charge to zero.
  Uncharge(call, call.ledger_.charged);
  --open_;
  if (call.ledger_.prev_live != nullptr)
    call.ledger_.prev_live->ledger_.next_live = call.ledger_.next_live;
  if (call.ledger_.next_live != nullptr)
    call.ledger_.next_live->ledger_.prev_live = call.ledger_.prev_live;
  if (head_ == &call) head_ = call.ledger_.next_live;
  // The object stays valid until ReleaseClosed(), so references to it survive the close.
  closed_.emplace_back(&call);
}

// Returns true only when it sets a trim time where none was set.
bool CallTable::ReleaseClosed(TimePoint now) {
  for (std::unique_ptr<Call>& call : closed_) {
    DropMessage(*call);
    if (spare_.size() >= max_spare_calls_) continue;  // freed below
    // Renewing first shrinks large buffers, so the charge below covers only what the spare keeps.
    call->Renew(0);
    account_.Charge(call->SpareBytes());
    spare_.push_back(std::move(call));
  }
  closed_.clear();
  if (spare_.empty() || trim_at_ != TimePoint::max()) return false;
  trim_at_ = now + spare_call_lifetime_;
  return true;
}

void CallTable::TrimSpareIfDue(TimePoint now) {
  if (now < trim_at_) return;
  TrimSpare();
  trim_at_ = spare_.empty() ? TimePoint::max() : now + spare_call_lifetime_;
}

// Frees the spares that went unused since the last trim. If five spares fell to two and rose to
// five again, the two at the front go and the mark restarts at three.
void CallTable::TrimSpare() {
  // The oldest go: Open() takes from the back.
  const auto unused = static_cast<std::ptrdiff_t>(std::min(spare_low_, spare_.size()));
  for (auto it = spare_.begin(); it != spare_.begin() + unused; ++it) {
    account_.Release((*it)->SpareBytes());
  }
  spare_.erase(spare_.begin(), spare_.begin() + unused);
  spare_low_ = spare_.size();
}

void CallTable::DropSpare() {
  // Marks every spare as unused, so the trim takes them all.
  spare_low_ = spare_.size();
  TrimSpare();
}

void CallTable::MoveTo(Call& call, Call::State next) {
  using State = Call::State;
  [[maybe_unused]] const State from = call.state();
  switch (next) {
    case State::kReceivingHeaders:
      assert(false && "calls start there");
      return;
    case State::kAwaitingMessage:
      assert(from == State::kReceivingHeaders);
      call.state_ = next;
      // A call without a deadline, or with the maximum one, stays out of the queue.
      if (auto deadline = call.context() ? call.context()->deadline() : std::nullopt;
          deadline && *deadline != CallContext::TimePoint::max()) {
        deadlines_.Push(call, *deadline);
      }
      return;
    case State::kAnswered:
      assert(from == State::kReceivingHeaders || from == State::kAwaitingMessage);
      // The request's memory goes while the call still counts as unrun.
      ReleaseRequest(call);
      // What the call still holds leaves the unrun total before the state changes. With 1000
      // charged and 700 of it released above, 300 goes here; the response charged below then
      // counts for the call and the account only.
      SetUnrunBytes(unrun_bytes_ - call.ledger_.charged);
      call.state_ = next;
      Charge(call, call.response.capacity());
      answered_bytes_ += AnswerBytes(call);
      return;
    case State::kReset:
      assert(from == State::kReceivingHeaders || from == State::kAwaitingMessage);
      // Here the whole charge leaves the unrun total at once, so the releases after the state
      // change must not lower it again.
      SetUnrunBytes(unrun_bytes_ - call.ledger_.charged);
      call.state_ = next;
      ReleaseRequest(call);
      call.ReleaseHead();
      if (call.context()) call.context()->Cancel();
      return;
  }
}

void CallTable::ReleaseRequest(Call& call) {
  deadlines_.Remove(call);
  // Asked before the message is dropped and its byte count zeroed.
  if (call.framer().HeldApart()) account_.NoteReturned(call.ledger_.buffered_bytes);
  DropMessage(call);
  ReleaseRequestBytes(call);
  call.admitted.metadata.Clear();
  Uncharge(call, call.ledger_.header_bytes);
  call.ledger_.header_bytes = 0;
}

void CallTable::ChargeField(Call& call, std::size_t stored_bytes) {
  call.ledger_.header_bytes += stored_bytes;
  Charge(call, stored_bytes);
}

// Replaces the header charge instead of adding to it: going from 900 to 600 gives back 300. The
// branch keeps the unsigned difference from wrapping.
void CallTable::RechargeHead(Call& call, std::size_t bytes) {
  if (bytes >= call.ledger_.header_bytes) {
    Charge(call, bytes - call.ledger_.header_bytes);
  } else {
    Uncharge(call, call.ledger_.header_bytes - bytes);
  }
  call.ledger_.header_bytes = bytes;
}

// Brings the counts in line with what the framer now holds. False means the connection is over its
// request limit and this call is not the oldest waiting one; the oldest is let through so that one
// call can still finish.
bool CallTable::TookRequestBytes(Call& call, bool message_done) {
  const std::size_t held = call.framer().HeldBytes();
  buffered_request_bytes_ = buffered_request_bytes_ - call.ledger_.buffered_bytes + held;
  if (held >= call.ledger_.buffered_bytes) {
    Charge(call, held - call.ledger_.buffered_bytes);
  } else {
    Uncharge(call, call.ledger_.buffered_bytes - held);
  }
  call.ledger_.buffered_bytes = held;
  // A finished message is about to be handled and let go.
  return message_done || buffered_request_bytes_ <= max_buffered_request_bytes_ ||
         &call == OldestAwaiting();
}

Call* CallTable::OldestAwaiting() {
  if (oldest_awaiting_ != nullptr) return oldest_awaiting_;
  // Stream ids grow with age; only recomputed when the oldest moves on.
  for (Call* c = head_; c != nullptr; c = c->ledger_.next_live) {
    if (c->state() == Call::State::kAwaitingMessage &&
        (oldest_awaiting_ == nullptr || c->stream_id() < oldest_awaiting_->stream_id())) {
      oldest_awaiting_ = c;
    }
  }
  return oldest_awaiting_;
}

void CallTable::ReleaseRequestBytes(Call& call) {
  // Forces a new scan at the next OldestAwaiting(). The call may still be listed as awaiting here,
  // so nothing may ask for the oldest until its state changes or it is unlinked.
  if (oldest_awaiting_ == &call) oldest_awaiting_ = nullptr;
  buffered_request_bytes_ -= call.ledger_.buffered_bytes;
  Uncharge(call, call.ledger_.buffered_bytes);
  call.ledger_.buffered_bytes = 0;
}

// Null when no such call is open. On a tie the newest wins, as the list starts with it.
Call* CallTable::LargestUnrun() const {
  // Only calls whose handler has not run: a client may retry them.
  Call* largest = nullptr;
  for (Call* c = head_; c != nullptr; c = c->ledger_.next_live) {
    const auto s = c->state();
    if ((s == Call::State::kReceivingHeaders || s == Call::State::kAwaitingMessage) &&
        (largest == nullptr || c->ledger_.charged > largest->ledger_.charged)) {
      largest = c;
    }
  }
  return largest;
}

void CallTable::Charge(Call& call, std::size_t n) {
  call.ledger_.charged += n;
  if (Unrun(call)) SetUnrunBytes(unrun_bytes_ + n);
  account_.Charge(n);
}

// The amount must not exceed what the call has charged, or the unsigned counts wrap.
void CallTable::Uncharge(Call& call, std::size_t n) {
  call.ledger_.charged -= n;
  if (Unrun(call)) SetUnrunBytes(unrun_bytes_ - n);
  account_.Release(n);
}

// Tells the account at each change, so its sheddable figure matches the unrun total.
void CallTable::SetUnrunBytes(std::size_t n) {
  unrun_bytes_ = n;
  account_.set_sheddable(n);
}

}  // namespace kelm::rpc::http2
