// One stream of a connection: its request head while it arrives, the
// admission result, the request message as it is framed, and what we answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rpc/call_context.h"
#include "rpc/http2/admission.h"
#include "rpc/http2/deadline_queue.h"
#include "rpc/http2/message_framer.h"

namespace kelm::rpc::http2 {

class Call {
 public:
  enum class State {
    kReceivingHeaders,  // HEADERS/CONTINUATION still arriving
    kAwaitingMessage,   // admitted; framing the request message
    kAnswered,          // outcome submitted; later request data is dropped
    kReset,             // refused or reset before its handler ran
  };

  Call(int32_t stream_id, uint32_t max_message_bytes)
      : stream_id_(stream_id), max_message_bytes_(max_message_bytes), framer_(max_message_bytes) {}

  int32_t stream_id() const { return stream_id_; }
  // Makes a finished call a new one for `stream_id`, as the constructor
  // would, keeping only buffers of a few hundred bytes for the next stream.
  void Renew(int32_t stream_id);
  // Drops the request head's fields; a vector of the usual size stays for
  // the next stream.
  void ReleaseHead();
  // The call and the buffers it keeps: what a spare call holds, and what a
  // call holds before its stream adds to it.
  std::size_t SpareBytes() const;
  // Moved only by CallTable::MoveTo(), which checks where it comes from and
  // keeps the counts.
  State state() const { return state_; }

  // Request head, counted as name + value + 32 per field.
  RequestHead head;
  std::size_t header_list_bytes = 0;

  // Meaningful once the call is admitted, but for the content type of our
  // answers, which a refusal sets too; kept from stream to stream for its
  // buffers.
  Admitted admitted;
  // What the handler sees; null until the call is admitted.
  CallContext* context() { return has_context_ ? &context_ : nullptr; }
  void StartContext(std::optional<CallContext::TimePoint> deadline) {
    context_.Renew(&admitted.metadata, deadline);
    has_context_ = true;
  }
  MessageFramer& framer() { return framer_; }
  const MessageFramer& framer() const { return framer_; }

  bool client_ended = false;  // END_STREAM seen from the client
  // When its stream opened, and the header and message bytes it brought
  // since: how fast the request arrives.
  std::chrono::steady_clock::time_point opened_at{};
  std::size_t received_bytes = 0;

  // Success: the length-prefixed response message and how much nghttp2 took.
  std::string response;
  std::size_t response_sent = 0;

  // All this call holds in the connection's memory account.
  std::size_t charged() const { return ledger_.charged; }

 private:
  friend class CallTable;
  friend class DeadlineQueue<Call>;

  // What CallTable keeps for the call.
  struct Ledger {
    // What the request message in progress adds to the buffered bytes.
    std::size_t buffered_bytes = 0;
    // All the call holds in the account, and the part of it that its header
    // fields take (given back once it is answered).
    std::size_t charged = 0;
    std::size_t header_bytes = 0;
    // Open calls, linked through the calls themselves.
    Call* prev_live = nullptr;
    Call* next_live = nullptr;
  };
  Ledger ledger_;
  // Place in the deadline queue while the call waits for its message.
  std::size_t deadline_slot = DeadlineQueue<Call>::kNotQueued;

  int32_t stream_id_;
  State state_ = State::kReceivingHeaders;
  uint32_t max_message_bytes_;
  MessageFramer framer_;
  // Kept from stream to stream for the trailer's buffer.
  CallContext context_;
  bool has_context_ = false;
};

}  // namespace kelm::rpc::http2
