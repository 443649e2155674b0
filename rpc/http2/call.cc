#include "rpc/http2/call.h"

namespace kelm::rpc::http2 {
namespace {

// What a renewed call keeps: enough for a usual request head and answer, so
// that a connection's spare calls stay small whatever came before.
constexpr std::size_t kKeptHeaderFields = 16;
constexpr std::size_t kKeptStringBytes = 256;

void Clear(std::string& s) {
  if (s.capacity() > kKeptStringBytes) {
    std::string().swap(s);  // assigning an empty string would keep the buffer
  } else {
    s.clear();
  }
}

std::size_t HeapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

}  // namespace

void Call::ReleaseHead() {
  if (head.fields.capacity() > kKeptHeaderFields) {
    std::vector<HeaderField>().swap(head.fields);  // assigning {} would keep the buffer
  } else {
    head.fields.clear();
  }
}

void Call::Renew(int32_t stream_id) {
  // The buffers stay, emptied (the large ones freed); every count starts over.
  ReleaseHead();
  admitted.metadata.Clear();
  Clear(admitted.content_type);
  context_.Renew(nullptr, std::nullopt);
  Clear(response);
  std::string().swap(framer_.message());
  framer_ = MessageFramer(max_message_bytes_);
  header_list_bytes = received_bytes = response_sent = 0;
  client_ended = has_context_ = false;
  ledger_ = {};
  deadline_slot = DeadlineQueue<Call>::kNotQueued;
  stream_id_ = stream_id;
  state_ = State::kReceivingHeaders;
}

std::size_t Call::SpareBytes() const {
  return sizeof(Call) + head.fields.capacity() * sizeof(HeaderField) +
         (admitted.metadata.capacity() + context_.trailer().capacity()) * sizeof(Metadata::Entry) +
         HeapBytes(admitted.content_type) + HeapBytes(response) + framer_.HeldBytes();
}

}  // namespace kelm::rpc::http2
