/*
 * Holds the state of one call: Cancel() and MarkClosed() set flags that the SetTrailer overloads
 * test before they touch the trailer, and Renew() resets them.
 */
#include "rpc/call_context.h"

namespace kelm::rpc {

Status CallContext::Err() const {
  // Cancellation is tested first, so a call both cancelled and past its deadline reports
  // kCancelled.
  if (cancelled_) return Status(Code::kCancelled, "context canceled");
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return Status(Code::kDeadlineExceeded, "context deadline exceeded");
  }
  return Status::Ok();
}

void CallContext::Renew(const Metadata* incoming, std::optional<TimePoint> deadline) {
  incoming_ = incoming;
  deadline_ = deadline;
  trailer_.Clear();
  cancelled_ = closed_ = false;
}

Status CallContext::Attachable() const {
  // A passed deadline does not count here; only the two flags stop trailers.
  if (closed_ || cancelled_) return InternalError("transport: the stream is done");
  return Status::Ok();
}

Status CallContext::SetTrailer(const Metadata& md) {
  if (Status s = Attachable(); !s.ok()) return s;
  trailer_.Merge(md);
  return Status::Ok();
}

Status CallContext::SetTrailer(Metadata&& md) {
  if (Status s = Attachable(); !s.ok()) return s;
  // Taking over the set would drop values already attached, so it is done only when there are
  // none.
  if (trailer_.empty()) {
    trailer_ = std::move(md);
  } else {
    trailer_.Merge(md);
  }
  return Status::Ok();
}

Status CallContext::SetTrailer(std::string_view key, std::string_view value) {
  if (Status s = Attachable(); !s.ok()) return s;
  trailer_.Append(key, value);
  return Status::Ok();
}

}  // namespace kelm::rpc
