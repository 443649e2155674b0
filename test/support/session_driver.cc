/*
 * Plays the connection's part around one session. Input or a timer firing goes to the session at
 * now_, then Flush() cuts the output into frames_, then Arm() lowers timer_at_ to the next
 * deadline. Arm() can only bring the timer earlier; RunUntil() alone clears it. A session error
 * returns before the flush, while a flush error is returned after arming.
 */
#include "test/support/session_driver.h"

#include <algorithm>
#include <utility>

namespace kelm::test {

SessionDriver::SessionDriver(const rpc::http2::TransportOptions& options,
                             rpc::http2::CallHandler& handler, rpc::http2::MemoryBudget& budget,
                             TimePoint start, FaultHandler on_fault)
    : session_(options, handler, budget),
      on_fault_(std::move(on_fault)),
      start_(start),
      now_(start) {}

Status SessionDriver::Start() {
  if (Status s = session_.Start(now_); !s.ok()) return s;
  Status flushed = Flush();
  Arm();
  return flushed;
}

Status SessionDriver::Send(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t size = bytes.size();
  while (size > 0) {
    std::size_t n = 0;
    if (Status s = session_.Receive(data, size, now_, &n); !s.ok()) return s;
    // An OK that takes nothing leaves data and size unchanged, so the loop would never end.
    if (n == 0) {
      on_fault_("Receive took nothing of " + std::to_string(size) + " bytes");
      return InternalError("stuck");
    }
    data += n;
    size -= n;
  }
  Status flushed = Flush();
  Arm();
  return flushed;
}

Status SessionDriver::RunUntil(TimePoint t) {
  for (int fired = 0; fired < 100000; ++fired) {
    // A timer due exactly at t still fires. With timers at 5 and 12 and t at 10, the clock stops
    // at 5, then lands on 10.
    if (timer_at_ > t) {
      now_ = std::max(now_, t);
      return Status::Ok();
    }
    now_ = std::max(now_, timer_at_);
    // Cleared before firing, since Arm() keeps the minimum and would hold on to the time just
    // passed.
    timer_at_ = TimePoint::max();
    if (Status s = FireTimer(); !s.ok()) return s;
  }
  on_fault_("the timer keeps firing at " + std::to_string(Duration(now_ - start_).count()) + " ns");
  return InternalError("timer loop");
}

Status SessionDriver::FireTimer() {
  if (Status s = session_.OnTimer(now_); !s.ok()) return s;
  Status flushed = Flush();
  Arm();
  return flushed;
}

Status SessionDriver::Flush() {
  // The connection re-arms after a flush only when the release says so.
  const TimePoint due = session_.NextDeadline();
  std::string out;
  Status flushed = session_.FlushTo(&out, std::numeric_limits<std::size_t>::max());
  if (!flushed.ok() && flush_failure_.ok()) flush_failure_ = flushed;
  // The release runs even after a failed flush; returning true permits an earlier deadline.
  if (!session_.ReleaseClosedCalls() && session_.NextDeadline() < due) {
    on_fault_("the due time moved earlier unannounced");
  }
  reader_.Append(out);
  while (auto f = reader_.Next()) frames_.push_back(std::move(*f));
  if (reader_.hpack_failed()) on_fault_("the output's header blocks do not decode");
  return flushed;
}

std::string SessionDriver::Headers(uint32_t stream, const HeaderFields& fields, bool end_stream,
                                   std::size_t max_fragment) {
  const std::string block = encoder_.Encode(fields);
  std::string out = HeadersFrameFromBlock(stream, std::string_view(block).substr(0, max_fragment),
                                          end_stream, block.size() <= max_fragment);
  // A 40000-byte block at 16384 gives fragments of 16384, 16384 and 7232, the last ending the
  // block. max_fragment must be above zero for this to advance.
  for (std::size_t at = max_fragment; at < block.size(); at += max_fragment) {
    out += ContinuationFrame(stream, std::string_view(block).substr(at, max_fragment),
                             at + max_fragment >= block.size());
  }
  return out;
}

std::string SessionDriver::Request(uint32_t stream, const HeaderFields& fields,
                                   std::string_view message) {
  return Headers(stream, fields, false) + DataFrame(stream, GrpcMessage(message), true);
}

}  // namespace kelm::test
