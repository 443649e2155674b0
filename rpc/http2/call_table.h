// The calls open on one connection and what they hold: the stream table
// nghttp2 points into, the connection's counts (calls open, request bytes
// buffered, answer bytes not yet sent), each call's part of the memory
// account and the deadline queue. A call's state moves only through
// MoveTo(), which checks where it comes from and keeps every count in step.
// Finished calls are kept, a few and small, for the streams that follow, so
// that a busy connection does not allocate a call per stream; what they
// hold is charged to the account like everything else.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rpc/http2/call.h"
#include "rpc/http2/deadline_queue.h"
#include "rpc/http2/memory_account.h"

namespace kelm::rpc::http2 {

class CallTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  CallTable(ConnectionAccount& account, std::size_t max_buffered_request_bytes,
            uint32_t max_message_bytes, std::size_t max_spare_calls,
            std::chrono::nanoseconds spare_call_lifetime);
  ~CallTable();
  CallTable(const CallTable&) = delete;
  CallTable& operator=(const CallTable&) = delete;

  // The nghttp2 session whose streams point to the calls; set once.
  void Attach(nghttp2_session* streams) { streams_ = streams; }
  // The call of a stream, or null. Each field of a header block asks for
  // the same one: the last answer is kept, and Bind() keeps it true.
  Call* Find(int32_t stream_id) const {
    if (stream_id != found_stream_) {
      found_call_ = static_cast<Call*>(nghttp2_session_get_stream_user_data(streams_, stream_id));
      found_stream_ = stream_id;
    }
    return found_call_;
  }
  // Gives the stream its call (or none).
  void Bind(int32_t stream_id, Call* call);

  // A call for a new stream: a spare one if there is one.
  Call& Open(int32_t stream_id);
  // The stream has closed: the call's counts leave now, its memory once
  // ReleaseClosed() runs (nghttp2 may still be on the stack).
  void Close(Call& call);
  // Closed calls become spare ones (renewed, their large buffers freed) up
  // to `max_spare_calls`; the rest are freed. True when that started the
  // wait to trim them, which moves trim_at() earlier.
  bool ReleaseClosed(TimePoint now);
  // Every spare_call_lifetime while there are spare calls, those that no
  // stream took since the last trim are freed: a connection that goes quiet
  // gives them all back by the second trim.
  TimePoint trim_at() const { return trim_at_; }
  void TrimSpareIfDue(TimePoint now);
  // Frees every spare call (the connection is over its memory).
  void DropSpare();
  bool has_spare() const { return !spare_.empty(); }

  // kReceivingHeaders -> kAwaitingMessage: admitted (queued by its deadline, if any).
  // kReceivingHeaders or kAwaitingMessage -> kAnswered: the request's memory
  //   goes, the answer's is held until the stream closes.
  // kReceivingHeaders or kAwaitingMessage -> kReset: refused or reset before
  //   the handler ran; all its request memory goes.
  void MoveTo(Call& call, Call::State next);

  // A header field the call stored.
  void ChargeField(Call& call, std::size_t stored_bytes);
  // The call's header fields, now its metadata, take `bytes`.
  void RechargeHead(Call& call, std::size_t bytes);
  // Request DATA was framed into the call. False when the connection is
  // over its request-byte budget and this call must be refused: the oldest
  // call still waiting for its message always goes on, so one finishes.
  bool TookRequestBytes(Call& call, bool message_done);
  // The call holding the most that has not run its handler, or null.
  Call* LargestUnrun() const;
  // Every open call; `f` may move the call's state, not close it.
  template <class F>
  void ForEachOpen(F f) {
    for (Call* c = head_; c != nullptr;) {
      Call* next = c->ledger_.next_live;
      f(*c);
      c = next;
    }
  }
  static bool Unrun(const Call& call) {
    return call.state() == Call::State::kReceivingHeaders ||
           call.state() == Call::State::kAwaitingMessage;
  }

  std::size_t open() const { return open_; }
  bool empty() const { return open_ == 0; }
  // What the answers not yet sent hold: each the response as the account
  // charges it, and its call. Not the request, whose memory went when the
  // call was answered; not the buffers a call keeps, which a spare call
  // holds too.
  std::size_t answered_bytes() const { return answered_bytes_; }
  std::size_t buffered_request_bytes() const { return buffered_request_bytes_; }
  DeadlineQueue<Call>& deadlines() { return deadlines_; }
  const DeadlineQueue<Call>& deadlines() const { return deadlines_; }

 private:
  void Charge(Call& call, std::size_t n);
  void Uncharge(Call& call, std::size_t n);
  // Tells the account too: what shedding could give back.
  void SetUnrunBytes(std::size_t n);
  // The request is done with: its memory goes now, not when the answer has
  // been sent, which a client that never reads can put off for good.
  void ReleaseRequest(Call& call);
  // Frees the request message's buffer; a block mapped on its own goes to
  // the budget's discard, off the event loop.
  void DropMessage(Call& call);
  void ReleaseRequestBytes(Call& call);
  Call* OldestAwaiting();
  void TrimSpare();
  static std::size_t AnswerBytes(const Call& call) {
    return sizeof(Call) + call.response.capacity();
  }

  ConnectionAccount& account_;
  const std::size_t max_buffered_request_bytes_;
  const uint32_t max_message_bytes_;
  const std::size_t max_spare_calls_;
  const std::chrono::nanoseconds spare_call_lifetime_;
  nghttp2_session* streams_ = nullptr;
  // The last stream Find() looked up and its call (stream 0 never has one).
  mutable int32_t found_stream_ = 0;
  mutable Call* found_call_ = nullptr;
  // Open calls, linked through the calls themselves (nghttp2 keeps a raw
  // pointer per stream).
  Call* head_ = nullptr;
  std::size_t open_ = 0;
  std::size_t buffered_request_bytes_ = 0;
  // What the calls that have not run hold, and what answers not yet sent do.
  std::size_t unrun_bytes_ = 0;
  std::size_t answered_bytes_ = 0;
  // The oldest call still waiting for its message (cached, null when unknown).
  Call* oldest_awaiting_ = nullptr;
  DeadlineQueue<Call> deadlines_;
  std::vector<std::unique_ptr<Call>> closed_;
  std::vector<std::unique_ptr<Call>> spare_;
  // The fewest spare calls since the last trim: that many were never needed.
  std::size_t spare_low_ = 0;
  TimePoint trim_at_ = TimePoint::max();
};

}  // namespace kelm::rpc::http2
